#include "core/runtime/async_mutex.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/notify.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/timer.h"
#include "core/runtime/work_count.h"

#include "support.h"

#include <atomic>
#include <thread>
#include <vector>

namespace kavrel::runtime {
namespace {

using namespace testing;
using boost::asio::awaitable;

using SyncTest = WithRuntime;

TEST_F(SyncTest, NotifyOneStoresASinglePermit) {
  Notify n;
  n.notify_one();
  n.notify_one();  // collapses into the same permit
  EXPECT_TRUE(n.wait(kHangGuard));
  EXPECT_EQ(n.wait(30ms).error(), WaitError::TimedOut);

  // Same for a coroutine consumer.
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(run(*rt, n.notified(CancellationToken())));
  EXPECT_EQ(run(*rt, with_timeout(30ms, [&](CancellationToken t) { return n.notified(t); })).error(),
            WaitError::TimedOut);
}

TEST_F(SyncTest, NotifyWaitersWakesCurrentWaitersAndStoresNothing) {
  Notify n;
  n.notify_waiters();
  EXPECT_EQ(n.wait(30ms).error(), WaitError::TimedOut);

  constexpr int kWaiters = 3;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) threads.emplace_back([&] {
      n.wait();
      ++woken;
    });
  auto coroutine = rt->spawn([&]() -> awaitable<void> {
    co_await n.notified();
    ++woken;
  });
  // Waiters may not all be queued yet when a round goes out; keep notifying until all woke.
  auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (woken.load() < kWaiters + 1 && std::chrono::steady_clock::now() < until) {
    n.notify_waiters();
    std::this_thread::sleep_for(1ms);
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(finish(coroutine));
  EXPECT_EQ(woken.load(), kWaiters + 1);
  EXPECT_EQ(n.wait(30ms).error(), WaitError::TimedOut);  // still no permit
}

TEST_F(SyncTest, NotifyOneWakesAWaitingCoroutineFromAThread) {
  Notify n;
  auto waiting = rt->spawn([n]() -> awaitable<void> { co_await n.notified(); });
  EXPECT_FALSE(waiting.wait_for(20ms));
  n.notify_one();
  EXPECT_TRUE(finish(waiting));
  EXPECT_EQ(n.wait(20ms).error(), WaitError::TimedOut);  // the waiter consumed it
}

TEST_F(SyncTest, MutexExcludesCoroutinesAndThreadsAlike) {
  struct Shared {
    long counter = 0;
  };
  AsyncMutex<Shared> m;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  constexpr int kCoroutines = 8, kThreads = 4, kRounds = 500;

  auto critical = [&](Shared& s) {
    if (inside.exchange(true)) ++overlaps;
    long seen = s.counter;
    std::this_thread::yield();
    s.counter = seen + 1;
    inside = false;
  };

  std::vector<JoinHandle<void>> coros;
  for (int i = 0; i < kCoroutines; ++i)
    coros.push_back(rt->spawn([&]() -> awaitable<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto g = co_await m.lock();
        critical(*g);
        if (r % 50 == 0) co_await sleep(0ms);  // suspend while holding the lock
        critical(*g);
      }
    }));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        if (r % 2 == 0) {
          auto g = m.lock_blocking();
          critical(*g);
          critical(*g);
        } else {
          std::optional<AsyncMutexGuard<Shared>> g;
          while (!(g = m.try_lock())) std::this_thread::yield();
          critical(**g);
          critical(**g);
        }
      }
    });
  for (auto& t : threads) t.join();
  for (auto& c : coros) EXPECT_TRUE(finish(c));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(m.lock_blocking()->counter, 2L * kRounds * (kCoroutines + kThreads));
}

TEST(AsyncMutexOrder, WaitersGetTheLockInArrivalOrder) {
  // One worker runs tasks in the order they were spawned, so the waiters queue as A, B, C.
  auto rt = make_runtime([](RuntimeOptions& o) { o.worker_threads = 1; });
  AsyncMutex<std::vector<char>> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);

  std::vector<JoinHandle<void>> hs;
  CancellationToken cancel_b;
  Notify release_a;  // A keeps the lock until the test has tried to take it
  for (char who : {'A', 'B', 'C'})
    hs.push_back(rt->spawn([&m, who, cancel_b, release_a]() -> awaitable<void> {
      if (who == 'B') {
        auto g = co_await m.lock(cancel_b);
        if (g) (*g)->push_back(who);
      } else {
        auto g = co_await m.lock();
        g->push_back(who);
        if (who == 'A') co_await release_a.notified();
      }
    }));
  auto [tx, rx] = oneshot<int>();
  auto marker = rt->spawn([tx = std::move(tx)]() mutable { (void)tx.send(1); });
  ASSERT_TRUE(rx.recv_blocking(kHangGuard));  // A, B and C are queued by now

  cancel_b.cancel();  // B leaves the queue without ever owning the lock
  held->unlock();
  // The lock went straight to A: a newcomer cannot take it in between.
  EXPECT_FALSE(m.try_lock());
  release_a.notify_one();
  for (auto& h : hs) EXPECT_TRUE(finish(h));
  EXPECT_TRUE(finish(marker));
  EXPECT_EQ(*m.lock_blocking(), (std::vector<char>{'A', 'C'}));
  EXPECT_EQ(m.lock_blocking(5ms).has_value(), true);
}

TEST(CancellationTokenTree, ParentsCancelChildrenNeverTheReverse) {
  struct Case {
    const char* label;
    int cancel;  // 0 root, 1 child, 2 grandchild
    bool root, child, grandchild, sibling;
  };
  const Case cases[] = {
      {"root", 0, true, true, true, true},
      {"child", 1, false, true, true, false},
      {"grandchild", 2, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CancellationToken root;
    auto child = root.child();
    auto grandchild = child.child();
    auto sibling = root.child();
    const CancellationToken* tokens[] = {&root, &child, &grandchild};
    tokens[c.cancel]->cancel();
    EXPECT_EQ(root.is_cancelled(), c.root);
    EXPECT_EQ(child.is_cancelled(), c.child);
    EXPECT_EQ(grandchild.is_cancelled(), c.grandchild);
    EXPECT_EQ(sibling.is_cancelled(), c.sibling);
  }
  // A child made from an already cancelled parent starts cancelled.
  CancellationToken done;
  done.cancel();
  EXPECT_TRUE(done.child().is_cancelled());
}

TEST(CancellationTokenCallbacks, RunOnceAndNotAfterUnregistering) {
  CancellationToken token;
  int ran = 0, dropped_ran = 0;
  auto keep = token.on_cancel([&] { ++ran; });
  { auto dropped = token.on_cancel([&] { ++dropped_ran; }); }
  token.cancel();
  token.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped_ran, 0);
  int late = 0;
  auto after = token.on_cancel([&] { ++late; });  // already cancelled: runs right away
  EXPECT_EQ(late, 1);
}

TEST_F(SyncTest, TokenWaitsEndOnCancelOrDeadline) {
  CancellationToken token;
  EXPECT_FALSE(token.wait(10ms));
  auto waiting = rt->spawn([token]() -> awaitable<void> { co_await token.cancelled(); });
  std::thread canceller([token] {
    std::this_thread::sleep_for(5ms);
    token.cancel();
  });
  EXPECT_TRUE(token.wait(kHangGuard));
  EXPECT_TRUE(finish(waiting));
  canceller.join();

  // A deadline ends waits on the token, but is not a cancellation.
  auto timed = CancellationToken::timeout_after(10ms);
  EXPECT_TRUE(timed.wait(kHangGuard));
  EXPECT_FALSE(timed.is_cancelled());
  auto child = timed.child_with_timeout(std::chrono::hours(1));
  EXPECT_EQ(child.deadline(), timed.deadline());  // keeps the earlier deadline
}

// The owner's end waits for its detached tasks: a task released after the wait began wakes it
// (however the releases and the wait interleave), shares kept past the limit make it false,
// and a share outlives the WorkCount that handed it out.
TEST_F(SyncTest, WorkCountWaitsForEveryShareAndGivesUpAtItsLimit) {
  {
    WorkCount work;
    EXPECT_TRUE(run(*rt, work.drained(0ms)));  // nothing handed out
    for (int round = 0; round < 50; ++round) {
      std::vector<WorkCount::Share> shares{work.share(), work.share()};
      WorkCount::Share copy = shares[0];  // copies of one share count once
      EXPECT_EQ(work.outstanding(), 2);
      std::thread releaser([&] {
        copy.reset();
        shares.clear();
      });
      EXPECT_TRUE(run(*rt, work.drained(kHangGuard)));
      EXPECT_TRUE(work.wait_drained(kHangGuard));
      releaser.join();
    }
  }
  WorkCount::Share kept;
  {
    WorkCount work;
    kept = work.share();
    EXPECT_FALSE(run(*rt, work.drained(30ms)));
    EXPECT_FALSE(work.wait_drained(30ms));
  }
  kept.reset();  // the count it belonged to is gone
}

}  // namespace
}  // namespace kavrel::runtime
