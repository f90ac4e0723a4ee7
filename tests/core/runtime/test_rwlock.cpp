// AsyncRwLock: readers together, a writer alone, and a waiting writer ahead of later readers.
#include "core/runtime/async_rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/core/runtime/support.h"

namespace kavrel::runtime::testing {
namespace {

TEST(AsyncRwLock, ReadersShareAWaitingWriterBlocksNewcomers) {
  AsyncRwLock<int> lock(0);
  auto r1 = lock.read_blocking();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r2.has_value());  // readers together
  EXPECT_FALSE(lock.try_write().has_value());

  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    auto w = lock.write_blocking();
    *w = 7;
    wrote = true;
  });
  // The writer holds the turnstile while it waits for the two readers: a
  // newcomer cannot read past it.
  while (lock.try_read().has_value()) std::this_thread::yield();
  EXPECT_FALSE(wrote);
  r1.unlock();
  EXPECT_FALSE(wrote);
  r2->unlock();
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(*lock.read_blocking(), 7);
}

TEST_F(WithRuntime, CoroutinesReadTogetherAndWriteAlone) {
  AsyncRwLock<int> lock(0);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<bool> overlap{false};
  auto reader = [&]() -> boost::asio::awaitable<int> {
    auto g = co_await lock.read();
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Stay inside until a second reader came in or the writer is next.
    for (int i = 0; i < 100000 && most.load() < 2; ++i) std::this_thread::yield();
    --inside;
    co_return *g;
  };
  auto writer = [&]() -> boost::asio::awaitable<int> {
    auto g = co_await lock.write();
    overlap = overlap || inside.load() != 0;
    *g += 1;
    co_return *g;
  };
  auto a = rt->spawn(reader());
  auto b = rt->spawn(reader());
  auto w = rt->spawn(writer());
  ASSERT_TRUE(finish(a).has_value());
  ASSERT_TRUE(finish(b).has_value());
  auto wrote = finish(w);
  ASSERT_TRUE(wrote.has_value());
  EXPECT_EQ(*wrote, 1);
  EXPECT_FALSE(overlap);
}

}  // namespace
}  // namespace kavrel::runtime::testing
