// Blocking work on the blocking pool: values, panics, the caller's bound, and
// the host calls made there.

#include "engine/ops/blocking_work.h"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/host/host_hooks.h"

namespace kavrel::ops {
namespace {

using json::Value;
using namespace std::chrono_literals;

// Every test shares one runtime. The function-local static builds it on the first call, C++
// guarantees that this happens once even with concurrent callers, and later calls return the same
// object. It has a single worker thread, separate from the threads that run the blocking work.
runtime::Runtime& rt() {
  static auto instance = [] {
    runtime::RuntimeOptions options;
    options.name = "ops-blocking";
    options.worker_threads = 1;
    return std::move(*runtime::Runtime::create(std::move(options)));
  }();
  return *instance;
}

// Drives a coroutine to its end from the test thread. block_on returns a wrapper around the
// coroutine's result, so the dereference takes off that outer layer and the move lets T be a
// move-only type.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return std::move(*rt().block_on(std::move(task)));
}

TEST(RunBlocking, ValuePanicAndBound) {
  // The work runs off the runtime's workers.
  auto on_pool = run(run_blocking(rt(), [] { return !rt().is_worker_thread(); }));
  ASSERT_TRUE(on_pool.has_value());
  EXPECT_TRUE(*on_pool);

  // The explicit int return type is needed: a lambda that only throws would otherwise deduce void,
  // and the result would carry no value type.
  auto panicked = run(run_blocking(rt(), []() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(panicked.has_value());
  EXPECT_EQ(panicked.error().kind, BlockingFailure::Panicked);
  EXPECT_EQ(panicked.error().message, "panic: boom");

  // A hung piece of work: the caller stops waiting at its bound; the work finishes later and its
  // result is dropped.
  auto release = std::make_shared<std::promise<void>>();
  // The flag is held by shared pointer because the work outlives the wait: the lambda's copy keeps
  // it alive after the caller has given up.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The gate stays shut until the checks below are done, so the work cannot finish inside the 20
  // ms and the timeout is certain. A shared_future keeps the lambda copyable, which a plain future
  // would not.
  auto late = run(run_blocking(
      rt(),
      [gate = release->get_future().share(), finished] {
        gate.wait();
        finished->store(true);
        return 1;
      },
      20ms, "slow work"));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, BlockingFailure::TimedOut);
  EXPECT_EQ(late.error().message, "slow work did not finish within 20 ms");
  release->set_value();
  // Polls for at least one second in total (500 rounds of 2 ms) and leaves as soon as the flag is
  // set, which shows that the timed-out work still ran to its end.
  for (int i = 0; i < 500 && !finished->load(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(finished->load());
}

TEST(QuotaAnswer, ShapesOfTheHostsAnswer) {
  // Each row pairs a host answer with its reading, where nullopt means the answer is unusable as a
  // whole. A null reset counts as absent, but a negative one rejects the answer even though its
  // spent flag is valid. In the array form position decides: [false, 60000] is not spent, with a
  // reset in 60000 ms.
  const struct {
    const char* name;
    std::optional<Value> answer;
    std::optional<QuotaAnswer> expected;
  } cases[] = {
      {"no answer", std::nullopt, std::nullopt},
      {"not an object", Value::array({true}), std::nullopt},
      {"empty object", Value::object(), std::nullopt},
      {"null quota", Value{{"quota", nullptr}}, std::nullopt},
      {"spent, no reset", Value{{"quota", {{"spent", true}}}}, QuotaAnswer{true, std::nullopt}},
      {"array form", Value{{"quota", {false, 60000}}}, QuotaAnswer{false, 60000}},
      {"one-element array", Value{{"quota", {true}}}, QuotaAnswer{true, std::nullopt}},
      {"unknown keys skipped", Value{{"quota", {{"spent", false}, {"plan", "pro"}, {"reset_in_ms", nullptr}}}},
       QuotaAnswer{false, std::nullopt}},
      {"missing spent", Value{{"quota", {{"reset_in_ms", 5}}}}, std::nullopt},
      {"negative reset", Value{{"quota", {{"spent", true}, {"reset_in_ms", -1}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quota_from_answer(c.answer), c.expected);
  }
}

// A host whose host-call function answers "quota.check" and "tokens.refresh", or hangs until
// released.
struct ScriptedHost {
  // Static because the host call is a plain function pointer and can capture nothing. It must hold
  // a valid future before hanging is set, since waiting on an empty shared_future is undefined.
  static inline std::shared_future<void> hang;
  static inline bool hanging = false;
  // Replies synchronously under the id it was given, before it returns. A name it does not know
  // gets 0 and no reply.
  static std::int32_t call(void*, const char* name, const char*, const std::uint8_t*, std::size_t, std::uint64_t id,
                           KavrelSdkHostReplyFn reply) {
    if (hanging) hang.wait();
    const std::string n(name);
    if (n == "quota.check") reply(id, R"({"quota":[true,1500]})", nullptr, 0);
    if (n == "tokens.refresh") reply(id, R"({"access_token":"t"})", nullptr, 0);
    return 0;
  }
};

TEST(HostCallBlocking, AnswersAndAHungHost) {
  auto hooks = std::make_shared<host::HostHooks>(nullptr, nullptr, nullptr);
  // No host-call function: no value, and no error of the wait.
  auto none = run(refresh_token_from_host(rt(), hooks));
  EXPECT_FALSE(none.value.has_value());
  EXPECT_FALSE(none.error.has_value());
  EXPECT_EQ(run(check_quota(rt(), hooks)), std::nullopt);

  // The function is installed on the hooks object already used above, so the same calls that had
  // no value now get one.
  hooks->set_host_call(&ScriptedHost::call);
  auto token = run(refresh_token_from_host(rt(), hooks));
  ASSERT_TRUE(token.value.has_value());
  EXPECT_EQ(*token.value, Value({{"access_token", "t"}}));
  EXPECT_EQ(run(check_quota(rt(), hooks)), (QuotaAnswer{true, 1500}));

  std::promise<void> release;
  ScriptedHost::hang = release.get_future().share();
  ScriptedHost::hanging = true;
  // The bound is passed explicitly here, and the error message repeats both the call's name and
  // that bound.
  auto hung = run(host_call_blocking(rt(), hooks, "tokens.refresh", 20ms));
  EXPECT_FALSE(hung.value.has_value());
  ASSERT_TRUE(hung.error.has_value());
  EXPECT_EQ(hung.error->message, "host call tokens.refresh did not finish within 20 ms");
  // Lets the pool thread still waiting inside the host call go on. The flag is then cleared
  // because it is static and would make later calls wait too.
  release.set_value();
  ScriptedHost::hanging = false;
}

// The refusal depends on the backend asked for: Dxgi is named in its message, while Gdi gets the
// general screen OCR text.
TEST(BlockingWork, AnswersOfOtherPlatformsWork) {
  EXPECT_EQ(own_capture_refusal(CaptureBackend::Dxgi), "DXGI capture requires Windows");
  EXPECT_EQ(own_capture_refusal(CaptureBackend::Gdi), "Automatic screen OCR is currently available on Windows");
}

}  // namespace
}  // namespace kavrel::ops
