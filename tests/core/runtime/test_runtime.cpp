#include "core/runtime/channel.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"

#include "support.h"

#include <atomic>
#include <barrier>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

namespace kavrel::runtime {
namespace {

using namespace testing;
using boost::asio::awaitable;

using RuntimeTest = WithRuntime;

enum class Kind { Plain, Coroutine, Blocking };

JoinHandle<int> spawn_kind(Runtime& rt, Kind kind, bool fail) {
  switch (kind) {
    case Kind::Plain:
      return rt.spawn([fail]() -> int {
        if (fail) throw std::runtime_error("plain failed");
        return 7;
      });
    case Kind::Coroutine:
      return rt.spawn([fail]() -> awaitable<int> {
        co_await sleep(1ms);
        if (fail) throw std::runtime_error("coroutine failed");
        co_return 7;
      });
    case Kind::Blocking:
      return rt.spawn_blocking([fail]() -> int {
        if (fail) throw std::runtime_error("blocking failed");
        return 7;
      });
  }
  return {};
}

TEST_F(RuntimeTest, TasksReturnValuesAndCaptureExceptions) {
  struct Case {
    const char* label;
    Kind kind;
    bool fail;
    const char* message;
  };
  const Case cases[] = {
      {"plain value", Kind::Plain, false, nullptr},
      {"plain throws", Kind::Plain, true, "plain failed"},
      {"coroutine value", Kind::Coroutine, false, nullptr},
      {"coroutine throws", Kind::Coroutine, true, "coroutine failed"},
      {"blocking value", Kind::Blocking, false, nullptr},
      {"blocking throws", Kind::Blocking, true, "blocking failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = finish(spawn_kind(*rt, c.kind, c.fail));
    if (!c.fail) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 7);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, JoinErrorKind::Panicked);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // The runtime still works after its tasks threw.
  EXPECT_EQ(finish(rt->spawn([] { return 1; })).value_or(0), 1);
}

TEST_F(RuntimeTest, VoidTasksAndNonExceptionThrows) {
  std::atomic<int> ran{0};
  EXPECT_TRUE(finish(rt->spawn([&] { ++ran; })));
  EXPECT_TRUE(finish(rt->spawn([&]() -> awaitable<void> {
    ++ran;
    co_return;
  })));
  auto odd = finish(rt->spawn([]() -> int { throw 42; }));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind, JoinErrorKind::Panicked);
  EXPECT_EQ(odd.error().message, "unknown exception");
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(RuntimeTest, CoroutinesAwaitOtherTasksAndPlainThreadsBlockOn) {
  auto inner = rt->spawn([]() -> awaitable<std::string> {
    co_await sleep(2ms);
    co_return std::string("inner");
  });
  auto outer = rt->block_on([](JoinHandle<std::string> h) -> awaitable<std::string> {
    auto r = co_await h.async_join();
    co_return r ? *r + "+outer" : std::string("failed");
  }(std::move(inner)));
  ASSERT_TRUE(outer);
  EXPECT_EQ(*outer, "inner+outer");
}

TEST_F(RuntimeTest, LambdaCapturesOutliveTheCoroutineFrame) {
  // The lambda object is kept by the runtime until its coroutine ends.
  auto h = rt->spawn([text = std::string(1000, 'x')]() -> awaitable<std::size_t> {
    co_await sleep(2ms);
    co_return text.size();
  });
  EXPECT_EQ(finish(h).value_or(0), 1000u);
}

TEST_F(RuntimeTest, AbortStopsAWaitingTaskAndReportsAborted) {
  std::atomic<bool> finished_sleep{false};
  auto h = rt->spawn([&](CancellationToken token) -> awaitable<int> {
    auto r = co_await sleep(std::chrono::hours(1), token);
    finished_sleep = r.has_value();
    co_return 1;
  });
  h.abort();
  auto r = finish(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinErrorKind::Aborted);
  EXPECT_FALSE(finished_sleep.load());
}

TEST(RuntimeAbort, TaskAbortedBeforeItStartsNeverRuns) {
  auto rt = make_runtime([](RuntimeOptions& o) { o.worker_threads = 1; });
  std::latch release(1);
  auto blocker = rt->spawn([&] { release.wait(); });
  std::atomic<bool> ran{false};
  auto h = rt->spawn([&] { ran = true; });
  h.abort();
  release.count_down();
  auto r = finish(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinErrorKind::Aborted);
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(finish(blocker));
}

TEST(RuntimeOptionsCheck, RejectsZeroThreads) {
  RuntimeOptions no_workers, no_blocking;
  no_workers.worker_threads = 0;
  no_blocking.max_blocking_threads = 0;
  for (const auto& o : {no_workers, no_blocking}) {
    auto rt = Runtime::create(o);
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error(), RuntimeError::InvalidOptions);
  }
}

TEST(BlockingPool, GrowsOnDemandUpToItsCapAndRetiresIdleThreads) {
  // Four jobs that can only finish together prove the pool started a thread for each.
  {
    auto rt = make_runtime([](RuntimeOptions& o) { o.max_blocking_threads = 8; o.blocking_keep_alive = 20ms; });
    std::barrier meet(4);
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 4; ++i) hs.push_back(rt->spawn_blocking([&] { meet.arrive_and_wait(); }));
    for (auto& h : hs) EXPECT_TRUE(finish(h));
    auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (rt->blocking_thread_count() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(rt->blocking_thread_count(), 0u);
  }
  // With a cap of two, at most two jobs run at once, and every job still runs.
  {
    auto rt = make_runtime([](RuntimeOptions& o) { o.max_blocking_threads = 2; });
    std::atomic<int> running{0}, peak{0}, done{0};
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 6; ++i)
      hs.push_back(rt->spawn_blocking([&] {
        int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(5ms);
        --running;
        ++done;
      }));
    for (auto& h : hs) EXPECT_TRUE(finish(h));
    EXPECT_EQ(done.load(), 6);
    EXPECT_LE(peak.load(), 2);
    EXPECT_LE(rt->blocking_thread_count(), 2u);
  }
}

struct Probe {
  std::atomic<int>* destroyed;
  explicit Probe(std::atomic<int>* d) : destroyed(d) {}
  Probe(Probe&& o) noexcept : destroyed(std::exchange(o.destroyed, nullptr)) {}
  ~Probe() {
    if (destroyed) ++*destroyed;
  }
};

TEST(RuntimeShutdown, DestroyingTheRuntimeDropsPendingWorkAndWakesEveryone) {
  auto rt = make_runtime([](RuntimeOptions& o) { o.worker_threads = 2; o.max_blocking_threads = 1; });
  std::atomic<int> destroyed{0};
  auto [tx, rx] = unbounded_channel<int>();

  // Waits on a channel that never gets a message.
  auto waiting = rt->spawn([probe = Probe(&destroyed), rx = std::move(rx)]() mutable -> awaitable<int> {
    auto r = co_await rx.recv();
    co_return r.value_or(-1);
  });
  // Sleeps far beyond the test.
  auto sleeping = rt->spawn([probe = Probe(&destroyed)]() -> awaitable<int> {
    co_await sleep(std::chrono::hours(1));
    co_return 1;
  });
  // Occupies the only blocking thread until after shutdown started...
  std::latch started(1);
  auto running = rt->spawn_blocking([&] {
    started.count_down();
    std::this_thread::sleep_for(50ms);
    return 5;
  });
  started.wait();
  // ...so this one is still queued when the runtime goes away.
  std::atomic<bool> queued_ran{false};
  auto queued = rt->spawn_blocking([&] { queued_ran = true; });

  // A plain thread waiting for a coroutine task is woken too.
  std::expected<int, JoinError> seen_by_thread;
  std::thread joiner([&, h = std::move(waiting)]() mutable { seen_by_thread = h.join(); });

  rt.reset();
  joiner.join();

  ASSERT_FALSE(seen_by_thread);
  EXPECT_EQ(seen_by_thread.error().kind, JoinErrorKind::Aborted);
  auto s = finish(sleeping);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, JoinErrorKind::Aborted);
  EXPECT_EQ(finish(running).value_or(0), 5);
  auto q = finish(queued);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().kind, JoinErrorKind::Aborted);
  EXPECT_FALSE(queued_ran.load());
  // Both coroutine frames (and what they owned) are gone: the receiver with them.
  EXPECT_EQ(destroyed.load(), 2);
  auto sent = tx.send(1);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, SendErrorKind::Closed);
}

TEST(RuntimeShutdown, TheLastReferenceDroppedByABlockingJobEndsNothingUnderIt) {
  // A job's captures go away on the blocking thread once it returned; when they held the last
  // reference, the runtime is destroyed there and must not join the thread it runs on.
  std::shared_ptr<Runtime> rt = make_runtime([](RuntimeOptions& o) { o.worker_threads = 1; });
  ASSERT_TRUE(rt);
  std::latch go(1);
  std::latch released(1);
  struct LastReference {
    std::shared_ptr<Runtime> rt;
    std::latch* released;
    ~LastReference() {
      rt.reset();
      released->count_down();
    }
  };
  auto holder = std::make_shared<LastReference>(rt, &released);
  auto job = rt->spawn_blocking([holder = std::move(holder), &go] { go.wait(); });
  rt.reset();
  go.count_down();
  released.wait();
  // The process goes on: the runtime was left running instead of ending it.
  SUCCEED();
}

TEST(RuntimeShutdown, ManyShortLivedRuntimes) {
  // Creating and dropping runtimes with work in flight is cheap and leaves nothing behind.
  for (int i = 0; i < 20; ++i) {
    auto rt = make_runtime([](RuntimeOptions& o) { o.worker_threads = 2; });
    ASSERT_TRUE(rt);
    auto h = rt->spawn([]() -> awaitable<void> { co_await sleep(std::chrono::hours(1)); });
    auto done = rt->spawn([] { return 1; });
    EXPECT_EQ(finish(done).value_or(0), 1);
  }
}

}  // namespace
}  // namespace kavrel::runtime
