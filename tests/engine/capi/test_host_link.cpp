// Host calls, events, log forwarding, the call guards and destruction, seen
// from the host. Host calls and chosen events come from the test operations of
// the testing build.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/engine_host/engine_host.h"

namespace kavrel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives the engine through its C functions and watches what comes back through the host's
// callbacks. The first tests send "test.host_call" to a handler and compare the reply document;
// the next ones call exports from inside host calls and event callbacks to see which are refused
// and with what text. The destroy tests end an engine from its own callback, from a host call and
// while another thread is in a callback. The last two run several engines side by side to see
// which one receives log lines and telemetry. Handlers capture test locals by reference, so no
// callback may run after those locals are gone.
const std::string kInsideHostCall =
    " was called inside a host call; a host-call handler may call only the always-safe functions (invoke_async, "
    "the setters, the pushes): answer, then make the call from another thread";
// Both texts are appended to the name of the refused export, so a full message starts with
// "kavrel_sdk_invoke blocks and was called on an async runtime thread".
const std::string kOnRuntime =
    " blocks and was called on an async runtime thread (a library callback delivered there, or the host's own "
    "runtime); call it from another thread";

// Gives each test a fresh engine of the testing build, which has the "test." operations used
// below.
class HostLink : public EngineTest {
 protected:
  void SetUp() override { start(testing_sdk()); }
  // Runs "test.host_call" blocking and returns its reply document.
  json host_call(const json& args = {{"name", "test.call"}, {"args", {{"q", 1}}}, {"bytes", "in"}}) {
    std::string text = args.dump();
    auto r = host->invoke("test.host_call", text.c_str());
    EXPECT_EQ(r.status, KAVREL_SDK_OK) << r.last_error.value_or("");
    // Without output text the result is a null document, so the caller's comparison fails instead
    // of the parser throwing.
    return r.out ? json::parse(*r.out) : json();
  }
};

TEST_F(HostLink, HostCallAnswersAndTheWaysTheyAreLost) {
  // Shared by the cases whose answer is lost. A null value alone does not mean that, because a
  // null reply text also gives null; "answered" tells the two apart.
  const json no_answer = {{"answered", false}, {"bytes", ""}, {"value", nullptr}};
  const struct {
    const char* name;
    TestHost::HostCallHandler handler;
    // nlohmann reads a list of pairs that begin with a string as an object and other lists as
    // arrays: {{"ok", true}} is {"ok":true} and {1, 2} is [1,2].
    json expected;
  } cases[] = {
      {"answer with bytes",
       [](const HostCallRequest& r) {
         const std::uint8_t raw[] = {'r', 'a', 'w'};
         r.reply(r.request_id, "{\"ok\":true}", raw, 3);
         return 0;
       },
       {{"answered", true}, {"bytes", "raw"}, {"value", {{"ok", true}}}}},
      {"answer from another thread",
       [](const HostCallRequest& r) {
         // The join makes the reply arrive before the handler returns and keeps r valid for the
         // thread. A reply after the return would be too late.
         std::thread([&] { r.reply(r.request_id, "[1,2]", nullptr, 0); }).join();
         return 0;
       },
       {{"answered", true}, {"bytes", ""}, {"value", {1, 2}}}},
      {"answer twice: the first wins",
       [](const HostCallRequest& r) {
         r.reply(r.request_id, "1", nullptr, 0);
         r.reply(r.request_id, "2", nullptr, 0);
         return 0;
       },
       {{"answered", true}, {"bytes", ""}, {"value", 1}}},
      {"null answer text is the value null",
       [](const HostCallRequest& r) {
         r.reply(r.request_id, nullptr, nullptr, 0);
         return 0;
       },
       {{"answered", true}, {"bytes", ""}, {"value", nullptr}}},
      {"replies for 0 and unknown numbers are ignored",
       [](const HostCallRequest& r) {
         r.reply(0, "\"zero\"", nullptr, 0);
         r.reply(r.request_id + 1000000, "\"other\"", nullptr, 0);
         r.reply(r.request_id, "\"mine\"", nullptr, 0);
         return 0;
       },
       {{"answered", true}, {"bytes", ""}, {"value", "mine"}}},
      {"never answers", [](const HostCallRequest&) { return 0; }, no_answer},
      {"answers and refuses",
       [](const HostCallRequest& r) {
         // The answer is already in place when the handler returns 1, so this shows that a nonzero
         // return overrides it.
         r.reply(r.request_id, "{}", nullptr, 0);
         return 1;
       },
       no_answer},
      {"invalid JSON",
       [](const HostCallRequest& r) {
         r.reply(r.request_id, "{oops", nullptr, 0);
         return 0;
       },
       no_answer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HostCallRequest> seen;
    // The handler refers to this round's locals, so each round installs its own before it makes
    // the call.
    host->on_host_call([&](const HostCallRequest& r) {
      seen.push_back(r);
      return c.handler(r);
    });
    EXPECT_EQ(host_call(), c.expected);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "test.call");
    EXPECT_EQ(seen[0].args, "{\"q\":1}");
    EXPECT_EQ(std::string(seen[0].bytes.begin(), seen[0].bytes.end()), "in");
    // Zero must never be handed out as a request number, since replies for 0 are ignored.
    EXPECT_NE(seen[0].request_id, 0u);
  }
  EXPECT_TRUE(host->wait_for_log("[FFI] host call test.call answered with invalid JSON: "));
}

TEST_F(HostLink, WithoutAHostCallFunctionNothingIsCalled) {
  EXPECT_EQ(host_call(), json({{"answered", false}, {"bytes", ""}, {"value", nullptr}}));
  // Removing the function works the same way.
  int calls = 0;
  host->on_host_call([&](const HostCallRequest&) { return ++calls, 0; });
  // The counting handler is installed first, so a call that still got through after the removal
  // would raise the counter.
  ASSERT_EQ(sdk->engine_set_host_call(host->engine(), nullptr), KAVREL_SDK_OK);
  EXPECT_EQ(host_call()["answered"], false);
  EXPECT_EQ(calls, 0);
}

TEST_F(HostLink, ALateAnswerIsDroppedAndLaterCallsStillWork) {
  std::promise<void> late_done;
  std::thread late;
  host->on_host_call([&](const HostCallRequest& r) {
    // The number and the reply function are copied because this thread outlives the handler call
    // that r belongs to.
    late = std::thread([&, id = r.request_id, reply = r.reply] {
      std::this_thread::sleep_for(20ms);
      reply(id, "\"late\"", nullptr, 0);
      late_done.set_value();
    });
    return 0;
  });
  // The handler returned 0 without a reply, which ends the call as unanswered at once; the engine
  // does not wait for the thread.
  EXPECT_EQ(host_call()["answered"], false);
  // The late reply must have been delivered before the next call starts. If it were kept for that
  // call, the value below would be "late" instead of "now".
  late_done.get_future().wait();
  late.join();
  host->on_host_call([](const HostCallRequest& r) {
    r.reply(r.request_id, "\"now\"", nullptr, 0);
    return 0;
  });
  EXPECT_EQ(host_call()["value"], "now");
}

TEST_F(HostLink, BlockingExportsRefuseInsideAHostCallAndSafeOnesWork) {
  struct Seen {
    // The starting value -1 marks an export that was not reached, so a handler that did not run
    // cannot pass for one that got OK.
    KavrelSdkStatus invoke = -1, create = -1, session = -1, async = -1, token = -1, state = -1;
    std::string invoke_error, create_error, session_error;
  } seen;
  host->on_host_call([&](const HostCallRequest& r) {
    char* out = nullptr;
    seen.invoke = sdk->invoke(host->engine(), "sdk.version", nullptr, &out);
    // The error is read right after each call, because the next call on this thread replaces or
    // clears it.
    seen.invoke_error = sdk->last_error_text().value_or("");
    KavrelSdkHostRecord rec = host->record();
    KavrelSdkEngine* e = nullptr;
    seen.create = sdk->engine_create(&rec, &e);
    seen.create_error = sdk->last_error_text().value_or("");
    KavrelSdkSessionConfig cfg{"en", "ja", "ja", nullptr, nullptr, 0, 0, nullptr, nullptr};
    KavrelSdkSession* s = nullptr;
    seen.session = sdk->session_start(host->engine(), &cfg, &s);
    seen.session_error = sdk->last_error_text().value_or("");
    seen.async = sdk->invoke_async(host->engine(), "sdk.version", nullptr, 77);
    seen.token = sdk->engine_set_access_token(host->engine(), "tok");
    seen.state = sdk->engine_set_host_state(host->engine(), "{}");
    // Answering after the refused calls shows that they do not disturb the host call in progress.
    r.reply(r.request_id, "{}", nullptr, 0);
    return 0;
  });
  // From a thread of the engine's own (outside the task runtime): the host-call guard speaks.
  EXPECT_EQ(host_call({{"name", "test.call"}, {"thread", true}})["answered"], true);
  EXPECT_EQ(seen.invoke, KAVREL_SDK_ENGINE);
  EXPECT_EQ(seen.invoke_error, "kavrel_sdk_invoke" + kInsideHostCall);
  EXPECT_EQ(seen.create, KAVREL_SDK_ENGINE);
  EXPECT_EQ(seen.create_error, "kavrel_sdk_engine_create" + kInsideHostCall);
  EXPECT_EQ(seen.session, KAVREL_SDK_ENGINE);
  EXPECT_EQ(seen.session_error, "kavrel_sdk_session_start" + kInsideHostCall);
  EXPECT_EQ(seen.async, KAVREL_SDK_OK);
  EXPECT_EQ(seen.token, KAVREL_SDK_OK);
  EXPECT_EQ(seen.state, KAVREL_SDK_OK);
  // The operation accepted inside the handler must also finish and report its result as an event.
  EXPECT_TRUE(host->wait_for_events("sdk-op-result", 1));

  // On the thread of a blocking invocation the runtime guard comes first.
  seen = Seen{};
  // The values were reset first, so the results checked below cannot be left over from the first
  // round.
  EXPECT_EQ(host_call()["answered"], true);
  EXPECT_EQ(seen.invoke, KAVREL_SDK_ENGINE);
  EXPECT_EQ(seen.invoke_error, "kavrel_sdk_invoke" + kOnRuntime);
  EXPECT_EQ(seen.create_error, "kavrel_sdk_engine_create" + kOnRuntime);
  EXPECT_EQ(seen.session, KAVREL_SDK_ENGINE);
  EXPECT_EQ(seen.session_error, "kavrel_sdk_session_start" + kOnRuntime);
}

TEST_F(HostLink, InsideAnEventCallbackOnAWorkerOnlyTheAsyncCallRuns) {
  std::atomic<KavrelSdkStatus> blocking{-1}, async{-1};
  std::string error;
  std::atomic<bool> done{false};
  std::promise<void> hook_ended;
  host->on_event([&](const RecordedEvent& e) {
    // The name is tested first so that other events do not use up the flag. Without the flag, the
    // result of the async call made here would enter this branch again and start yet another call,
    // without end.
    if (e.name != "sdk-op-result" || done.exchange(true)) return;
    char* out = nullptr;
    blocking = sdk->invoke(host->engine(), "sdk.version", nullptr, &out);
    error = sdk->last_error_text().value_or("");
    async = sdk->invoke_async(host->engine(), "sdk.version", nullptr, 2);
    hook_ended.set_value();
  });
  ASSERT_EQ(sdk->invoke_async(host->engine(), "sdk.version", nullptr, 1), KAVREL_SDK_OK);
  // Waiting for the promise also orders the threads: error is a plain string, written on the
  // worker before set_value and read here only afterwards.
  ASSERT_EQ(hook_ended.get_future().wait_for(20s), std::future_status::ready);
  // Two results are due: one for request 1 from this thread and one for request 2 from inside the
  // callback.
  ASSERT_TRUE(host->wait_for_events("sdk-op-result", 2));
  EXPECT_NE(host->events_named("sdk-op-result")[0].thread, std::this_thread::get_id());
  EXPECT_EQ(blocking.load(), KAVREL_SDK_ENGINE);
  EXPECT_EQ(error, "kavrel_sdk_invoke" + kOnRuntime);
  EXPECT_EQ(async.load(), KAVREL_SDK_OK);
  host->destroy();  // no callback may touch this test's locals afterwards
}

TEST_F(HostLink, DestroyFromInsideItsOwnCallbackReturnsAndNothingFollows) {
  std::promise<void> destroyed;
  std::atomic<int> after{0};
  std::atomic<bool> armed{false}, gone{false}, returned{false};
  KavrelSdkEngine* engine = host->engine();
  host->on_event([&](const RecordedEvent& e) {
    // Callbacks already running on other threads may still end while destroy waits for them;
    // none may start once it has returned.
    if (returned) {
      ++after;
      return;
    }
    // The exchange comes last, so an event that arrives before the test is armed does not use up
    // the single destroy. It also lets just one of several callbacks running at once go on.
    if (e.name != "sdk-op-result" || !armed || gone.exchange(true)) return;
    sdk->engine_destroy(engine);  // must not wait for this very callback
    returned = true;
    EXPECT_EQ(sdk->last_error(), nullptr);
    destroyed.set_value();
  });
  // The callback will destroy the engine, so the host object gives up its pointer and the local
  // copy serves from here on.
  host->forget_engine();
  // Work still running after the destroy finishes, but none of its events reach the host.
  for (std::uint64_t i = 0; i < 20; ++i)
    ASSERT_EQ(sdk->invoke_async(engine, "test.sleep", "{\"ms\":30}", i), KAVREL_SDK_OK);
  // Arming only after the loop keeps an early result from destroying the engine while operations
  // are still being queued on it.
  armed = true;  // the engine pointer is not used past this point
  ASSERT_EQ(destroyed.get_future().wait_for(20s), std::future_status::ready);
  // Gives operations that were still sleeping time to finish, so an event that wrongly got out
  // would be counted.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(after.load(), 0);
}

TEST_F(HostLink, DestroyFromInsideAHostCallReturns) {
  KavrelSdkEngine* engine = host->engine();
  host->on_host_call([&](const HostCallRequest& r) {
    // The destroy comes before the reply on purpose: the pending request must survive it and still
    // accept the answer.
    sdk->engine_destroy(engine);
    r.reply(r.request_id, "\"after destroy\"", nullptr, 0);
    return 0;
  });
  host->forget_engine();
  // The engine core outlives its handle while the operation runs; the answer still arrives.
  std::string out;
  std::thread([&] {
    char* text = nullptr;
    EXPECT_EQ(sdk->invoke(engine, "test.host_call", "{\"name\":\"x\"}", &text), KAVREL_SDK_OK);
    // The text is copied before string_free hands the buffer back to the library.
    if (text) out = text;
    sdk->string_free(text);
  }).join();
  EXPECT_EQ(json::parse(out)["value"], "after destroy");
}

TEST_F(HostLink, DestroyWaitsForCallbacksOnOtherThreads) {
  std::atomic<bool> in_callback{false}, callback_ended{false};
  host->on_event([&](const RecordedEvent& e) {
    if (e.name != "sdk-op-result") return;
    in_callback = true;
    std::this_thread::sleep_for(100ms);
    callback_ended = true;
  });
  ASSERT_EQ(sdk->invoke_async(host->engine(), "sdk.version", nullptr, 1), KAVREL_SDK_OK);
  while (!in_callback) std::this_thread::sleep_for(1ms);
  // The loop above has seen the callback begin its 100 ms sleep. A destroy that did not wait would
  // therefore return while callback_ended is still false.
  host->destroy();
  EXPECT_TRUE(callback_ended.load());
}

TEST(LogForwarding, LinesGoToTheNewestEngineWithALogCallback) {
  const SdkApi* sdk = testing_sdk();
  ASSERT_TRUE(sdk);
  TestHost first(sdk), second(sdk), silent(sdk, /*with_log=*/false);
  ASSERT_EQ(first.create(), KAVREL_SDK_OK);
  ASSERT_EQ(second.create(), KAVREL_SDK_OK);
  ASSERT_EQ(silent.create(), KAVREL_SDK_OK);  // no log callback: does not take the lines
  // Drops what was logged during creation, so only lines from the operations below are examined.
  first.clear();
  second.clear();

  // The operation runs on the first engine but its line must reach the second: the receiver is
  // chosen for the whole process, not by the engine that logs.
  ASSERT_EQ(first.invoke("test.log", "{\"message\":\"one\"}").status, KAVREL_SDK_OK);
  ASSERT_TRUE(second.wait_for_log("[TEST] one"));
  for (const auto& l : second.logs()) {
    if (l.message == "[TEST] one") {
      EXPECT_EQ(l.level, 3u);
      EXPECT_EQ(l.target, "TEST");
    }
  }
  // With the second engine gone, the lines must fall back to the first, passing over the newer one
  // that has no log callback.
  second.destroy();
  ASSERT_EQ(first.invoke("test.log", "{\"message\":\"two\"}").status, KAVREL_SDK_OK);
  ASSERT_TRUE(first.wait_for_log("[TEST] two"));
  // These two loops show that each line went to one host only: "one" never reached the first and
  // "two" never reached the second.
  for (const auto& l : first.logs()) EXPECT_NE(l.message, "[TEST] one");
  for (const auto& l : second.logs()) EXPECT_NE(l.message, "[TEST] two");
}

TEST(Telemetry, GoesToTheNewestLiveEngine) {
  const SdkApi* sdk = testing_sdk();
  ASSERT_TRUE(sdk);
  TestHost first(sdk), second(sdk);
  ASSERT_EQ(first.create(), KAVREL_SDK_OK);
  ASSERT_EQ(second.create(), KAVREL_SDK_OK);
  // The payload is sent with "b" before "a" and expected with the keys sorted, so the order of the
  // input is not kept.
  ASSERT_EQ(first.invoke("test.telemetry", R"({"payload":{"b":1,"a":2}})").status, KAVREL_SDK_OK);
  // The event is counted without waiting, so it must have been delivered by the time invoke
  // returns.
  ASSERT_EQ(second.events_named("sdk-telemetry").size(), 1u);
  EXPECT_EQ(second.events_named("sdk-telemetry")[0].payload, R"({"a":2,"b":1})");
  EXPECT_TRUE(first.events_named("sdk-telemetry").empty());
  second.destroy();
  ASSERT_EQ(first.invoke("test.telemetry", "{}").status, KAVREL_SDK_OK);
  EXPECT_EQ(first.events_named("sdk-telemetry").size(), 1u);
}

}  // namespace
}  // namespace kavrel::testing
