// The host calls made on the blocking pool: the shapes of the host's answers,
// and a host that never answers.

#include "engine/host/blocking_calls.h"

#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/host/host_hooks.h"

namespace kavrel::host {
namespace {

using json::Value;
using namespace std::chrono_literals;

// Shared by the tests in this file and built on first use. It has a single worker thread.
runtime::Runtime& rt() {
  static auto instance = [] {
    runtime::RuntimeOptions options;
    options.name = "host-blocking";
    options.worker_threads = 1;
    return std::move(*runtime::Runtime::create(std::move(options)));
  }();
  return *instance;
}

// Blocks the test's thread until the task ends, then moves its result out. The result of block_on
// is dereferenced unchecked, so a task that fails to deliver one is not reported as a test
// failure.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return std::move(*rt().block_on(std::move(task)));
}

// The object form needs "spent"; the array form is read by position, so [false, 60000] means not
// spent, with a reset in 60000 ms. A null or absent reset gives no reset time, but a negative one
// voids the whole answer.
TEST(QuotaAnswer, ShapesOfTheHostsAnswer) {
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
  // Static because the host-call function is a plain function pointer and this one ignores its
  // context argument.
  static inline std::shared_future<void> hang;
  static inline bool hanging = false;
  static std::int32_t call(void*, const char* name, const char*, const std::uint8_t*, std::size_t, std::uint64_t id,
                           HostReplyFn reply) {
    // Waits before any reply, so the caller sees a host that stays silent.
    if (hanging) hang.wait();
    const std::string n(name);
    // The reply arrives inside the call, before it returns.
    if (n == "quota.check") reply(id, R"({"quota":[true,1500]})", nullptr, 0);
    if (n == "tokens.refresh") reply(id, R"({"access_token":"t"})", nullptr, 0);
    return 0;
  }
};

TEST(HostCallBlocking, AnswersAndAHungHost) {
  auto hooks = std::make_shared<HostHooks>(nullptr, nullptr, nullptr);
  // No host-call function: no value, and no error of the wait.
  auto none = run(refresh_token_from_host(rt(), hooks));
  EXPECT_FALSE(none.value.has_value());
  EXPECT_FALSE(none.error.has_value());
  // The quota check returns just an optional, so a missing host function looks like an unusable
  // answer.
  EXPECT_EQ(run(check_quota(rt(), hooks)), std::nullopt);

  hooks->set_host_call(&ScriptedHost::call);
  auto token = run(refresh_token_from_host(rt(), hooks));
  ASSERT_TRUE(token.value.has_value());
  EXPECT_EQ(*token.value, Value({{"access_token", "t"}}));
  EXPECT_EQ(run(check_quota(rt(), hooks)), (QuotaAnswer{true, 1500}));

  std::promise<void> release;
  // The future is set before the flag, since the call waits on it as soon as it sees the flag.
  ScriptedHost::hang = release.get_future().share();
  ScriptedHost::hanging = true;
  auto hung = run(host_call_blocking(rt(), hooks, "tokens.refresh", 20ms));
  EXPECT_FALSE(hung.value.has_value());
  // An error tells a timeout from a host without the function, which gave neither value nor error
  // above.
  ASSERT_TRUE(hung.error.has_value());
  EXPECT_EQ(hung.error->message, "host call tokens.refresh did not finish within 20 ms");
  // The timeout ended only the wait; the host call is still parked in hang.wait() and returns once
  // this is set.
  release.set_value();
  ScriptedHost::hanging = false;
}

}  // namespace
}  // namespace kavrel::host
