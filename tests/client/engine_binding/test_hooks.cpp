// The C callbacks, called the way the engine calls them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/engine_binding/hooks.h"

namespace kavrel::engine_binding {
namespace {

using json::Value;

// What the engine's reply function received.
struct Sent {
  std::uint64_t id;
  std::string text;
  const std::uint8_t* bytes;
  ptrdiff_t len;
};
std::vector<Sent> g_sent;
void record_reply(std::uint64_t id, const char* text, const std::uint8_t* bytes, ptrdiff_t len) {
  g_sent.push_back({id, text, bytes, len});
}

std::unique_ptr<Hooks> hooks_with(HostCallHandler handler, EventHook event = {}, LogHook log = {}) {
  auto h = std::make_unique<Hooks>(std::move(event), std::move(log));
  if (handler) h->handler = std::make_shared<const HostCallHandler>(std::move(handler));
  return h;
}

TEST(HostCallTrampoline, AnswersOnlyWhatTheHandlerSent) {
  g_sent.clear();
  int calls = 0;
  Value seen;
  std::optional<HostReply> kept;
  auto h = hooks_with([&](std::string_view name, const Value& args, std::span<const std::uint8_t> bytes,
                          HostReply reply) {
    ++calls;
    seen = args;
    if (name == "send") {
      EXPECT_TRUE(std::move(reply).send(Value{{"ok", true}}, bytes));
    }
    if (name == "keep") kept.emplace(std::move(reply));
  });
  const std::uint8_t data[3] = {1, 2, 3};

  // No reply function: not answered, handler not called.
  EXPECT_EQ(detail::host_call_trampoline(h.get(), "send", "{}", nullptr, 0, 1, nullptr), 1);
  EXPECT_EQ(calls, 0);

  // Sent with bytes: 0 and the engine got text and bytes.
  EXPECT_EQ(detail::host_call_trampoline(h.get(), "send", "{\"a\":1}", data, 3, 2, &record_reply), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].id, 2u);
  EXPECT_EQ(g_sent[0].text, R"({"ok":true})");
  EXPECT_EQ(g_sent[0].len, 3);

  // An empty payload is passed as a null pointer and 0.
  EXPECT_EQ(detail::host_call_trampoline(h.get(), "send", "{}", data, 0, 3, &record_reply), 0);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[1].bytes, nullptr);
  EXPECT_EQ(g_sent[1].len, 0);

  // Arguments that are not JSON reach the handler as null.
  EXPECT_EQ(detail::host_call_trampoline(h.get(), "quiet", "{not json", nullptr, 0, 4, &record_reply), 1);
  EXPECT_TRUE(seen.is_null());

  // A reply kept past the handler's return cannot answer any more.
  EXPECT_EQ(detail::host_call_trampoline(h.get(), "keep", "{}", nullptr, 0, 5, &record_reply), 1);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(std::move(*kept).send(Value::object()));
  EXPECT_EQ(g_sent.size(), 2u);

  // No handler installed: not answered.
  auto none = hooks_with({});
  EXPECT_EQ(detail::host_call_trampoline(none.get(), "send", "{}", nullptr, 0, 6, &record_reply), 1);
}

TEST(HostCallTrampoline, AHandlerThatThrowsLeavesTheCallUnanswered) {
  auto h = hooks_with([](std::string_view, const Value&, std::span<const std::uint8_t>, HostReply) {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(detail::host_call_trampoline(h.get(), "x", "{}", nullptr, 0, 1, &record_reply), 1);
}

TEST(LogTrampoline, MapsTheEngineLevels) {
  const std::pair<std::uint32_t, LogLevel> table[] = {{0, LogLevel::Trace}, {1, LogLevel::Error},
                                                      {2, LogLevel::Warn},  {3, LogLevel::Info},
                                                      {4, LogLevel::Debug}, {5, LogLevel::Trace},
                                                      {99, LogLevel::Trace}};
  for (auto [number, level] : table) {
    std::optional<LogLevel> got;
    auto h = hooks_with({}, {}, [&](LogLevel l, std::string_view, std::string_view) { got = l; });
    detail::log_trampoline(h.get(), number, "t", "m");
    EXPECT_EQ(got, level) << number;
  }
}

TEST(EventTrampoline, RepairsInvalidUtf8AndPassesThePayloadAsText) {
  std::string name, payload;
  auto h = hooks_with({}, [&](std::string_view n, std::string_view p) {
    name = n;
    payload = p;
  });
  detail::event_trampoline(h.get(), "ev\xff", "{\"t\":\"\xc3\"}");
  EXPECT_EQ(name, "ev\xEF\xBF\xBD");
  EXPECT_EQ(payload, "{\"t\":\"\xEF\xBF\xBD\"}");
  detail::event_trampoline(h.get(), "plain", "not json at all");
  EXPECT_EQ(payload, "not json at all");
}

// A log record emitted while an event is delivered, with the hooks disposed
// of in the inner callback: they go when the outer callback returns.
TEST(HooksFrame, NestedCallbacksFreeTheHooksWhenTheOutermostReturns) {
  struct Probe {
    explicit Probe(int* f) : freed(f) {}
    int* freed;
    ~Probe() { ++*freed; }
  };
  int freed = 0;
  int freed_after_inner = -1;
  std::unique_ptr<Hooks> owner;
  Hooks* raw = nullptr;
  auto probe = std::make_shared<Probe>(&freed);
  owner = std::make_unique<Hooks>(
      [&, probe](std::string_view, std::string_view) {
        detail::log_trampoline(raw, 3, "t", "inner");
        freed_after_inner = freed;
      },
      [&](LogLevel, std::string_view, std::string_view) { detail::dispose_hooks(std::move(owner)); });
  probe.reset();
  raw = owner.get();
  detail::event_trampoline(raw, "outer", "{}");
  EXPECT_EQ(freed_after_inner, 0);
  EXPECT_EQ(freed, 1);
}

TEST(HooksFrame, DisposedOutsideAnyCallbackGoesAtOnce) {
  struct Probe {
    explicit Probe(int* f) : freed(f) {}
    int* freed;
    ~Probe() { ++*freed; }
  };
  int freed = 0;
  auto probe = std::make_shared<Probe>(&freed);
  auto h = std::make_unique<Hooks>([probe](std::string_view, std::string_view) {}, LogHook{});
  probe.reset();
  detail::dispose_hooks(std::move(h));
  EXPECT_EQ(freed, 1);
}

}  // namespace
}  // namespace kavrel::engine_binding
