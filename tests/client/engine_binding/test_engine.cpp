// Engine handles against the real engine library (the testing build of the
// same library where a test needs its test-only operations).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/engine_binding/engine.h"

namespace kavrel::engine_binding {
namespace {

using json::Value;

const Sdk& real() {
  static const Sdk sdk = *Sdk::load_from(KAVREL_SDK_LIBRARY);
  return sdk;
}

const Sdk& testing_build() {
  static const Sdk sdk = *Sdk::load_from(KAVREL_SDK_TESTING_LIBRARY);
  return sdk;
}

// Collects events and log records from engine threads.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::tuple<LogLevel, std::string, std::string>> logs;

  EventHook event_hook() {
    return [this](std::string_view n, std::string_view p) {
      std::lock_guard lock(m);
      events.emplace_back(n, p);
      cv.notify_all();
    };
  }
  LogHook log_hook() {
    return [this](LogLevel l, std::string_view t, std::string_view msg) {
      std::lock_guard lock(m);
      logs.emplace_back(l, t, msg);
      cv.notify_all();
    };
  }
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), pred);
  }
};

TEST(CreateDocument, HoldsOnlyWhatIsSet) {
  struct Case {
    const char* what;
    EngineOptions options;
    std::optional<std::string> expected;
  };
  EngineOptions persist;
  persist.persist_audio_mute = true;
  EngineOptions empty_extra;
  empty_extra.extra = std::make_shared<Value>(Value::object());
  EngineOptions both;
  both.distribution = "steam";
  both.extra = std::make_shared<Value>(Value{{"distribution", "standalone"}, {"frame_source", "host"}});
  both.settings = std::make_shared<Value>(Value{{"languages", Value::object()}});
  const Case cases[] = {
      {"nothing set", EngineOptions{}, std::nullopt},
      {"persist false, empty extra", empty_extra, std::nullopt},
      {"persist true", persist, R"({"persist_audio_mute":true})"},
      {"distribution in both places",
       both, R"({"distribution":"steam","frame_source":"host","settings":{"languages":{}}})"},
  };
  for (const Case& c : cases) {
    auto doc = c.options.create_document();
    ASSERT_EQ(doc.has_value(), c.expected.has_value()) << c.what;
    if (doc) {
      EXPECT_EQ(doc->dump(), *c.expected) << c.what;
    }
  }
}

TEST(Engine, CallsTheRealEngine) {
  Inbox inbox;
  auto engine = Engine::create(real(), EngineOptions{}, inbox.event_hook(), inbox.log_hook());
  ASSERT_TRUE(engine) << engine.error().text();
  auto version = engine->invoke("sdk.version", Value::object());
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_NE(version->dump().find("0.1.11"), std::string::npos) << version->dump();

  auto unknown = engine->invoke("no.such_op", Value::object());
  ASSERT_FALSE(unknown);
  ASSERT_EQ(unknown.error().variant(), Error::Variant::Op);
  EXPECT_EQ(unknown.error().kind().code(), ErrorKind::Code::UnknownOp);
  EXPECT_EQ(unknown.error().op_body()->code, "unknown_op");
  EXPECT_EQ(unknown.error().text(), "UnknownOp: unknown_op: " + unknown.error().op_body()->message);

  EXPECT_TRUE(engine->set_access_token(std::string("tok")));
  EXPECT_TRUE(engine->set_access_token(std::nullopt));
  EXPECT_TRUE(engine->set_host_state(Value{{"signed_in", false}, {"clip_consent", false},
                                           {"training_samples", false}}));
  auto refused = engine->set_host_state(Value::array());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant(), Error::Variant::Status);
  EXPECT_NE(refused.error().detail().find("state_json: "), std::string::npos) << refused.error().text();

  ASSERT_TRUE(engine->invoke_async("sdk.version", Value::object(), 77));
  ASSERT_TRUE(inbox.wait([&] {
    for (auto& [n, p] : inbox.events)
      if (n == "sdk-op-result" && p.find("\"request_id\":77") != std::string::npos) return true;
    return false;
  }));
}

TEST(Engine, RefusesNulBytesBeforeCallingTheLibrary) {
  auto engine = Engine::create(real(), EngineOptions{}, {}, {});
  ASSERT_TRUE(engine);
  auto bad_name = engine->invoke(std::string_view("sdk.\0version", 12), Value::object());
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().text(), "argument contains a NUL byte");
  EXPECT_EQ(bad_name.error().nul_position(), 4u);
  auto bad_arg = engine->invoke_async("sdk.version", Value{{"x", std::string("a\0b", 3)}}, 1);
  // A NUL inside a JSON string is written escaped, so the text has no NUL byte.
  EXPECT_TRUE(bad_arg);
  EngineOptions options;
  options.install_id = std::string("id\0x", 4);
  auto refused = Engine::create(real(), options, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant(), Error::Variant::NulByte);
}

TEST(Engine, ReportsAnOptionTheEngineRefuses) {
  EngineOptions options;
  options.extra = std::make_shared<Value>(Value{{"owned_slots_typo", 1}});
  auto refused = Engine::create(real(), options, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant(), Error::Variant::Status);
  EXPECT_NE(refused.error().text().find("config_json: "), std::string::npos) << refused.error().text();
  EXPECT_NE(refused.error().text().find("unknown field `owned_slots_typo`"), std::string::npos);
}

TEST(InterpretReply, ReadsEveryOutcome) {
  struct Case {
    const char* what;
    std::int32_t status;
    std::optional<std::string> reply;
    std::optional<std::string> last;
    std::optional<std::string> value;  // compact JSON on success
    std::string error_text;
  };
  const Case cases[] = {
      {"no reply text is null", 0, std::nullopt, std::nullopt, "null", ""},
      {"white space around", 0, " \n{\"a\":1}\t ", std::nullopt, R"({"a":1})", ""},
      {"trailing letter", 0, "{\"a\":1} x", std::nullopt, std::nullopt, "reply is not JSON: "},
      {"error body wins", 8, R"({"code":"unknown_op","message":"unknown operation 'x'"})", "ignored",
       std::nullopt, "UnknownOp: unknown_op: unknown operation 'x'"},
      {"status without reply", 5, std::nullopt, "boom", std::nullopt, "Engine: boom"},
      {"null last error", 5, std::nullopt, "", std::nullopt, "Engine: "},
      {"malformed body keeps the last error", 2, R"({"code":1})", "bad args", std::nullopt,
       "InvalidArgument: bad args"},
      {"unknown status", 42, std::nullopt, "odd", std::nullopt, "Unknown(42): odd"},
      {"negative status", -3, std::nullopt, "neg", std::nullopt, "Unknown(-3): neg"},
  };
  for (const Case& c : cases) {
    auto r = detail::interpret_reply(c.status, c.reply, c.last);
    if (c.value) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_EQ(r->dump(), *c.value) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().text().starts_with(c.error_text)) << c.what << ": " << r.error().text();
    }
  }
  auto not_json = detail::interpret_reply(0, std::string("{\"a\":1} x"), std::nullopt);
  EXPECT_NE(not_json.error().text().find("line 1"), std::string::npos) << not_json.error().text();
  auto with_detail =
      detail::interpret_reply(5, std::string(R"({"code":"engine","message":"m","detail":{"k":1}})"), "x");
  ASSERT_EQ(with_detail.error().variant(), Error::Variant::Op);
  ASSERT_TRUE(with_detail.error().op_body()->detail);
  EXPECT_EQ(with_detail.error().op_body()->detail->dump(), R"({"k":1})");
}

TEST(Engine, HostCallsReachTheHandlerAndItsAnswerReachesTheEngine) {
  auto engine = Engine::create(testing_build(), EngineOptions{}, {}, {});
  ASSERT_TRUE(engine);
  std::atomic<int> calls{0};
  ASSERT_TRUE(engine->set_host_call_with_reply(
      [&](std::string_view name, const Value& args, std::span<const std::uint8_t> bytes, HostReply reply) {
        ++calls;
        if (name == "answer.me") {
          Value answer{{"echo", args}, {"bytes", bytes.size()}};
          EXPECT_TRUE(std::move(reply).send(answer));
        }
      }));
  auto answered = engine->invoke(
      "test.host_call", Value{{"name", "answer.me"}, {"args", Value{{"k", "v"}}}, {"bytes", "abc"}, {"thread", true}});
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ((*answered)["answered"], true);
  EXPECT_EQ((*answered)["value"].dump(), R"({"bytes":3,"echo":{"k":"v"}})");

  auto silent = engine->invoke("test.host_call", Value{{"name", "keep.quiet"}, {"thread", true}});
  ASSERT_TRUE(silent);
  EXPECT_EQ((*silent)["answered"], false);
  EXPECT_EQ(calls.load(), 2);

  // Removed: the engine gets no answer and the old handler is not called.
  ASSERT_TRUE(engine->set_host_call_with_reply({}));
  auto removed = engine->invoke("test.host_call", Value{{"name", "answer.me"}, {"thread", true}});
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["answered"], false);
  EXPECT_EQ(calls.load(), 2);
}

TEST(Engine, ForwardsLogRecordsWithTheirLevel) {
  Inbox inbox;
  auto engine = Engine::create(testing_build(), EngineOptions{}, {}, inbox.log_hook());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->invoke("test.log", Value{{"message", "hello"}}));
  ASSERT_TRUE(inbox.wait([&] {
    for (auto& [l, t, m] : inbox.logs)
      if (m.find("[TEST] hello") != std::string::npos) return l == LogLevel::Info && !t.empty();
    return false;
  }));
}

// The event hook drops the last owner of the engine while it runs: the engine
// goes at once, the hooks stay until the callback has returned, then go once.
TEST(Engine, DroppedInsideItsOwnEventCallback) {
  struct Probe {
    explicit Probe(std::atomic<int>* f) : freed(f) {}
    std::atomic<int>* freed;
    ~Probe() { ++*freed; }
  };
  std::atomic<int> freed{0};
  std::atomic<bool> dropped{false};
  std::atomic<int> freed_inside{-1};
  auto holder = std::make_shared<std::optional<Engine>>();
  auto probe = std::make_shared<Probe>(&freed);
  EventHook hook = [holder, probe, &dropped, &freed_inside, &freed](std::string_view name, std::string_view) {
    if (name != "drop-me" || dropped.exchange(true)) return;
    holder->reset();  // destroys the engine from its own callback
    freed_inside = freed.load();
  };
  probe.reset();
  auto engine = Engine::create(testing_build(), EngineOptions{}, std::move(hook), {});
  ASSERT_TRUE(engine);
  holder->emplace(std::move(*engine));
  ASSERT_TRUE((*holder)->invoke_async("test.emit", Value{{"name", "drop-me"}}, 1));
  holder.reset();  // the hook's capture is now the only owner
  for (int i = 0; i < 2000 && freed.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(dropped.load());
  EXPECT_EQ(freed_inside.load(), 0);  // still alive while the callback ran
  EXPECT_EQ(freed.load(), 1);
}

}  // namespace
}  // namespace kavrel::engine_binding
