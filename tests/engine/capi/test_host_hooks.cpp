// The callback guard of HostHooks and the emit helpers, directly on the host
// link library: counting, the per-thread stack and closing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "engine/host/event_sink.h"
#include "engine/host/host_hooks.h"

namespace kavrel::host {
namespace {

using namespace std::chrono_literals;

TEST(HostHooksGuard, CloseFromInsideNestedCallbacksWaitsOnlyForOtherThreads) {
  HostHooks hooks(nullptr, nullptr, nullptr);
  std::promise<void> other_entered, release_other;
  std::atomic<bool> other_left{false};
  std::thread other([&] {
    auto g = hooks.enter();
    ASSERT_TRUE(g);
    other_entered.set_value();
    release_other.get_future().wait();
    other_left = true;
  });
  other_entered.get_future().wait();

  auto outer = hooks.enter();
  auto inner = hooks.enter();  // host called the engine, which called the host again
  ASSERT_TRUE(outer && inner);
  EXPECT_EQ(own_entries(hooks), 2u);
  EXPECT_TRUE(in_any_callback());
  EXPECT_EQ(hooks.in_flight(), 3u);

  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    release_other.set_value();
  });
  // Counts its own 2 entries and returns once the other thread's callback has ended.
  EXPECT_FALSE(hooks.close());
  EXPECT_TRUE(other_left.load());
  EXPECT_EQ(hooks.in_flight(), 2u);
  releaser.join();
  other.join();

  // Closed: every later enter is refused and changes nothing.
  EXPECT_FALSE(hooks.enter());
  EXPECT_EQ(hooks.in_flight(), 2u);
  inner.reset();
  outer.reset();
  EXPECT_EQ(hooks.in_flight(), 0u);
  EXPECT_FALSE(in_any_callback());
  EXPECT_TRUE(hooks.close());
}

TEST(HostHooksGuard, EventsAndHostCallsAfterCloseReachNobody) {
  static std::atomic<int> events{0}, calls{0};
  auto on_event = [](void*, const char*, const char*) { ++events; };
  auto on_call = [](void*, const char*, const char*, const std::uint8_t*, std::size_t, std::uint64_t,
                    HostReplyFn) -> std::int32_t { return ++calls, 0; };
  HostHooks hooks(nullptr, on_event, nullptr);
  hooks.set_host_call(on_call);
  hooks.emit_event("a", "{}");
  EXPECT_FALSE(hooks.call("x", nlohmann::json::object()).has_value());  // handled, never answered
  EXPECT_EQ(events.load(), 1);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(host_call_depth(), 0);
  EXPECT_TRUE(hooks.close());
  hooks.emit_event("a", "{}");
  EXPECT_FALSE(hooks.call("x", nlohmann::json::object()).has_value());
  EXPECT_EQ(events.load(), 1);
  EXPECT_EQ(calls.load(), 1);
}

TEST(HostHooksRegistry, CurrentAndLogHooksFollowRegistrationOrder) {
  auto log_fn = [](void*, std::uint32_t, const char*, const char*) {};
  auto a = std::make_shared<HostHooks>(nullptr, nullptr, log_fn);
  auto b = std::make_shared<HostHooks>(nullptr, nullptr, nullptr);
  hooks_registry::register_hooks(a);
  hooks_registry::register_hooks(b);
  EXPECT_EQ(hooks_registry::current(), b);
  EXPECT_EQ(hooks_registry::log_hooks(), a);
  hooks_registry::unregister_hooks(b.get());
  EXPECT_EQ(hooks_registry::current(), a);
  hooks_registry::unregister_hooks(a.get());
  EXPECT_EQ(hooks_registry::current(), nullptr);
  EXPECT_EQ(hooks_registry::log_hooks(), nullptr);
}

struct Recorder final : EventSink {
  std::vector<std::string> names;
  void emit(std::string_view name, const json::Value&) override { names.emplace_back(name); }
};

TEST(EmitHelpers, UnwritablePayloadsAreRefusedAndEmptySlotsDropSilently) {
  Recorder sink;
  EXPECT_TRUE(emit_with(sink, "ok", nlohmann::json{{"t", "fine"}}).has_value());
  auto bad = emit_with(sink, "bad", nlohmann::json{{"t", std::string("\xFF")}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("serialize 'bad': ")) << bad.error();
  EXPECT_EQ(sink.names, std::vector<std::string>{"ok"});

  SharedSinkSlot slot;
  emit_shared(slot, "dropped", nlohmann::json::object());
  auto shared = std::make_shared<Recorder>();
  slot.set(shared);
  emit_shared(slot, "kept", nlohmann::json::object());
  EXPECT_EQ(shared->names, std::vector<std::string>{"kept"});
  EXPECT_EQ(shared_service(slot), shared);
  InertEventSink inert;
  EXPECT_EQ(inert.synthesis_service(), nullptr);
  EXPECT_EQ(inert.extension(), nullptr);
}

// A session as the guarded operations see it; stop_inner can be held until released.
class ScriptedSession final : public GuardedSession {
 public:
  explicit ScriptedSession(std::shared_ptr<HostHooks> gate) : GuardedSession(std::move(gate)) {}
  std::atomic<int> stops{0};
  std::atomic<bool> running_seen_in_stop{true};
  std::vector<std::string> profiles;  // written under the session's mutex
  std::promise<void> stop_entered;
  std::shared_future<void> hold_stop;

 private:
  std::expected<void, std::string> stop_inner() override {
    running_seen_in_stop = is_running();
    ++stops;
    stop_entered.set_value();
    if (hold_stop.valid()) hold_stop.wait();
    return {};
  }
  void set_profile_inner(std::string_view profile) override { profiles.emplace_back(profile); }
};

TEST(GuardedSession, InsideItsOwnCallbackAStoppedSessionIsLeftAlone) {
  auto gate = std::make_shared<HostHooks>(nullptr, nullptr, nullptr);
  ScriptedSession session(gate);
  std::promise<void> release;
  session.hold_stop = release.get_future().share();

  // The session's own callback is running on this thread when another thread
  // stops the session and, holding its mutex, waits for that callback to end.
  auto callback = gate->enter();
  ASSERT_TRUE(callback);
  std::thread stopper([&] { EXPECT_TRUE(HostHooks::close_session(session)); });
  session.stop_entered.get_future().wait();
  EXPECT_FALSE(session.is_running());
  EXPECT_FALSE(session.running_seen_in_stop);  // the flag is cleared before the stop

  // From inside the callback both return at once, touching nothing.
  EXPECT_TRUE(HostHooks::close_session(session));
  HostHooks::set_session_profile(session, "noisy");
  EXPECT_EQ(session.stops, 1);
  callback.reset();
  release.set_value();
  stopper.join();
  EXPECT_TRUE(session.profiles.empty());

  // Outside any callback a stopped session still takes a profile.
  HostHooks::set_session_profile(session, "gaming");
  EXPECT_EQ(session.profiles, std::vector<std::string>{"gaming"});
}

TEST(GuardedSession, ARunningSessionIsStoppedEvenFromInsideItsCallback) {
  auto gate = std::make_shared<HostHooks>(nullptr, nullptr, nullptr);
  ScriptedSession session(gate);
  auto callback = gate->enter();
  HostHooks::set_session_profile(session, "meeting");
  EXPECT_TRUE(HostHooks::close_session(session));
  EXPECT_EQ(session.stops, 1);
  EXPECT_FALSE(session.running_seen_in_stop);
  EXPECT_EQ(session.profiles, std::vector<std::string>{"meeting"});
  // Another session's callback on this thread does not count as this session's.
  auto other_gate = std::make_shared<HostHooks>(nullptr, nullptr, nullptr);
  ScriptedSession other(other_gate);
  EXPECT_TRUE(HostHooks::close_session(other));
  HostHooks::set_session_profile(other, "noisy");
  EXPECT_EQ(other.profiles, std::vector<std::string>{"noisy"});
}

}  // namespace
}  // namespace kavrel::host
