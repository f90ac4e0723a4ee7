// block_on_here: the coroutine runs on the calling thread, work it hands out runs on the runtime.

#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace kavrel::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::make_runtime;

TEST(BlockOnHere, StepsRunOnTheCallerAndSpawnedWorkOnTheWorkers) {
  auto rt = make_runtime();
  ASSERT_TRUE(rt);
  // The lambdas below write to these locals by reference. That holds because block_on_here returns
  // only after its coroutine has joined both pieces of work.
  const auto caller = std::this_thread::get_id();
  std::thread::id first_step, after_join, worker, blocking;
  bool caller_inside = false, worker_inside = false, blocking_inside = false;

  // The lambda is called on the spot, and its coroutine reads the captures through a temporary
  // closure that lives until this statement ends. The coroutine therefore has to finish within the
  // call. The spawn calls inside pass the callable itself instead.
  auto r = rt->block_on_here([&]() -> awaitable<int> {
    first_step = std::this_thread::get_id();
    caller_inside = rt->in_runtime();
    auto h = rt->spawn([&]() -> awaitable<int> {
      worker = std::this_thread::get_id();
      worker_inside = rt->in_runtime();
      co_await sleep(2ms);  // completes later, from another thread
      co_return 40;
    });
    auto b = rt->spawn_blocking([&] {
      blocking = std::this_thread::get_id();
      blocking_inside = rt->in_runtime();
      return 2;
    });
    auto x = co_await h.async_join();
    auto y = co_await b.async_join();
    // Read after both joins: the awaited work ended on other threads, yet the coroutine must
    // resume on the caller.
    after_join = std::this_thread::get_id();
    co_return x.value() + y.value();
  }());

  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(first_step, caller);
  EXPECT_EQ(after_join, caller);
  EXPECT_NE(worker, caller);
  EXPECT_NE(blocking, caller);
  EXPECT_TRUE(caller_inside);
  EXPECT_TRUE(worker_inside);
  EXPECT_TRUE(blocking_inside);
  // The mark ends with the call.
  EXPECT_FALSE(rt->in_runtime());
}

TEST(BlockOnHere, TimersOnTheCallersContextAndExceptionsBecomePanicked) {
  auto rt = make_runtime();
  ASSERT_TRUE(rt);
  auto slept = rt->block_on_here([]() -> awaitable<void> { co_await sleep(3ms); }());
  EXPECT_TRUE(slept.has_value());

  auto thrown = rt->block_on_here([]() -> awaitable<int> {
    throw std::runtime_error("broken invariant");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain lambda call before block_on_here could turn it into an error.
    co_return 1;
  }());
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind, JoinErrorKind::Panicked);
  EXPECT_EQ(thrown.error().message, "broken invariant");

  // The thread's context is reusable after a failure.
  auto again = rt->block_on_here([]() -> awaitable<int> { co_return 7; }());
  EXPECT_EQ(again.value_or(0), 7);
}

TEST(BlockOnHere, NestedCallsAndManyThreadsAtOnce) {
  auto rt = make_runtime();
  ASSERT_TRUE(rt);
  // A nested call runs on its own context and leaves the outer one usable.
  auto outer = rt->block_on_here([&]() -> awaitable<int> {
    auto inner = rt->block_on_here([]() -> awaitable<int> {
      co_await sleep(1ms);
      co_return 5;
    }());
    // Sleeping after the nested call shows that the outer context still completes timers.
    co_await sleep(1ms);
    co_return inner.value_or(0) + 1;
  }());
  EXPECT_EQ(outer.value_or(0), 6);

  std::atomic<int> sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto r = rt->block_on_here([&, t]() -> awaitable<int> {
          auto h = rt->spawn([t]() -> awaitable<int> { co_return t; });
          auto v = co_await h.async_join();
          // A failure counts as -1000 in place of a value from 0 to 7, so the total would fall
          // below the expected 1400.
          co_return v.value_or(-1000);
        }());
        sum += r.value_or(-1000);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sum.load(), 50 * (0 + 1 + 2 + 3 + 4 + 5 + 6 + 7));
}

TEST(BlockOnHere, OtherRuntimesAndPlainThreadsAreNotInside) {
  auto a = make_runtime();
  auto b = make_runtime();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->in_runtime());
  // Both flags start with the wrong answer, so a body that never ran would fail the checks.
  bool b_seen_inside_a = true, a_inside = false;
  auto r = a->block_on_here([&]() -> awaitable<void> {
    a_inside = a->in_runtime();
    // The mark belongs to one runtime: a thread inside `a` is not inside `b`.
    b_seen_inside_a = b->in_runtime();
    co_return;
  }());
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(a_inside);
  EXPECT_FALSE(b_seen_inside_a);
}

}  // namespace
}  // namespace kavrel::runtime
