// Blocking work on the blocking pool: values, panics and the caller's bound.

#include "core/runtime/blocking.h"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"

namespace kavrel::runtime {
namespace {

using namespace std::chrono_literals;

Runtime& rt() {
  static auto instance = [] {
    RuntimeOptions options;
    options.name = "blocking";
    options.worker_threads = 1;
    return std::move(*Runtime::create(std::move(options)));
  }();
  return *instance;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  return std::move(*rt().block_on(std::move(task)));
}

TEST(RunBlocking, ValuePanicAndBound) {
  // The work runs off the runtime's workers.
  auto on_pool = run(run_blocking(rt(), [] { return !rt().is_worker_thread(); }));
  ASSERT_TRUE(on_pool.has_value());
  EXPECT_TRUE(*on_pool);

  auto panicked = run(run_blocking(rt(), []() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(panicked.has_value());
  EXPECT_EQ(panicked.error().kind, BlockingFailure::Panicked);
  EXPECT_EQ(panicked.error().message, "panic: boom");

  // A hung piece of work: the caller stops waiting at its bound; the work finishes later and its
  // result is dropped.
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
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
  for (int i = 0; i < 30000 && !finished->load(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(finished->load());
}

}  // namespace
}  // namespace kavrel::runtime
