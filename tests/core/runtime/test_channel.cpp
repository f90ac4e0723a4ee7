/*
 * Exercises message passing between threads and coroutines: queued channels with several senders,
 * a channel for one value, and a broadcast that gives each message to every subscriber. Many tests
 * end one side by moving it into a scope that closes at once, then check what the other side sees.
 * A wait that should still be pending is probed with a short wait_for that must return false.
 * Coroutine results are collected with a time limit, so a hang becomes a failure.
 */
#include "core/runtime/broadcast.h"
#include "core/runtime/channel.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/timer.h"

#include "support.h"

#include <algorithm>
#include <thread>
#include <variant>
#include <vector>

namespace kavrel::runtime {
namespace {

using namespace testing;
using boost::asio::awaitable;

using ChannelTest = WithRuntime;

struct Msg {
  int producer;
  int seq;
};

// Producers on threads and on coroutines, into an unbounded or a bounded channel; the receiver
// must see every message exactly once, and each producer's messages in order.
TEST_F(ChannelTest, ManyProducersDeliverExactlyOnceInPerProducerOrder) {
  constexpr int kThreads = 4, kCoroutines = 4, kPerProducer = 3000;
  // Zero is this test's own mark for the unbounded round and is never passed to bounded_channel.
  // In the second round, 24,000 messages have to pass through 8 slots.
  for (std::size_t capacity : {std::size_t{0}, std::size_t{8}}) {
    SCOPED_TRACE(capacity == 0 ? "unbounded" : "bounded");
    using Tx = std::variant<UnboundedSender<Msg>, BoundedSender<Msg>>;
    // Optionals let either branch build the channel, and let the sender be dropped later while the
    // test goes on.
    std::optional<Receiver<Msg>> rx;
    std::optional<Tx> tx;
    if (capacity == 0) {
      auto [t, r] = unbounded_channel<Msg>();
      tx.emplace(std::move(t));
      rx.emplace(std::move(r));
    } else {
      auto [t, r] = bounded_channel<Msg>(capacity);
      tx.emplace(std::move(t));
      rx.emplace(std::move(r));
    }

    // The consumer is a coroutine; it drains until every sender is gone.
    auto consumer = rt->spawn([rx = std::move(*rx)]() mutable -> awaitable<std::vector<std::vector<int>>> {
      // One list per producer: indexes 0 to 3 are the threads, 4 to 7 the coroutines. Only the
      // consumer writes to them, so they need no lock.
      std::vector<std::vector<int>> seen(kThreads + kCoroutines);
      for (;;) {
        auto m = co_await rx.recv();
        if (!m) {
          EXPECT_EQ(m.error(), RecvError::Closed);
          break;
        }
        seen[m->producer].push_back(m->seq);
      }
      co_return seen;
    });

    std::vector<std::thread> threads;
    for (int p = 0; p < kThreads; ++p)
      threads.emplace_back([tx = *tx, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          bool ok = std::visit(
              [&](auto& s) {
                // An unbounded send has no room to wait for. The bounded one may block, which is
                // acceptable on a plain thread; the coroutine producers below await instead, so
                // they do not hold up a worker.
                if constexpr (std::is_same_v<std::decay_t<decltype(s)>, UnboundedSender<Msg>>)
                  return s.send(Msg{p, i}).has_value();
                else
                  return s.send_blocking(Msg{p, i}).has_value();
              },
              tx);
          // A failed ASSERT returns from this lambda only, ending this one producer. Its missing
          // messages then show up in the final comparison.
          ASSERT_TRUE(ok);
        }
      });
    std::vector<JoinHandle<void>> coros;
    for (int p = kThreads; p < kThreads + kCoroutines; ++p)
      coros.push_back(rt->spawn([tx = *tx, p]() -> awaitable<void> {
        for (int i = 0; i < kPerProducer; ++i) {
          if (auto* u = std::get_if<UnboundedSender<Msg>>(&tx)) {
            EXPECT_TRUE(u->send(Msg{p, i}));
          } else {
            auto r = co_await std::get<BoundedSender<Msg>>(tx).send(Msg{p, i});
            EXPECT_TRUE(r);
          }
        }
      }));
    // If this sender stayed alive, the consumer would never see Closed and finish(consumer) would
    // run into its time limit.
    tx.reset();  // the producers hold the only senders now
    for (auto& t : threads) t.join();
    for (auto& c : coros) EXPECT_TRUE(finish(c));

    auto seen = finish(consumer);
    ASSERT_TRUE(seen);
    for (int p = 0; p < kThreads + kCoroutines; ++p) {
      std::vector<int> expected(kPerProducer);
      // Comparing with the full run 0 to 2999 catches lost, repeated and reordered messages in one
      // check.
      for (int i = 0; i < kPerProducer; ++i) expected[i] = i;
      EXPECT_EQ((*seen)[p], expected) << "producer " << p;
    }
  }
}

TEST_F(ChannelTest, BoundedChannelAppliesBackpressure) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, SendErrorKind::Full);
  // A refused send hands the value back, so the caller can keep it or try again.
  EXPECT_EQ(full.error().value, 3);

  auto timed = tx.send_blocking(4, 10ms);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, SendErrorKind::TimedOut);
  EXPECT_EQ(timed.error().value, 4);

  // A coroutine sender waits for room; it is still waiting while the channel stays full.
  auto sender = rt->spawn([tx = tx]() -> awaitable<bool> {
    auto r = co_await tx.send(5);
    co_return r.has_value();
  });
  // The short wait shows the sender is held up by the full channel and has not failed at once.
  EXPECT_FALSE(sender.wait_for(50ms));
  EXPECT_EQ(rx.try_recv().value_or(0), 1);  // makes room
  EXPECT_TRUE(finish(sender).value_or(false));
  // Taking 1 freed a slot, and 5 went in behind 2. The refused 3 and 4 never entered the queue.
  EXPECT_EQ(rx.recv_blocking().value_or(0), 2);
  EXPECT_EQ(rx.recv_blocking().value_or(0), 5);
  // Empty rather than Closed, because `tx` is still alive in this scope.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST_F(ChannelTest, ReceiverDrainsAfterLastSenderIsGone) {
  struct Case {
    const char* label;
    int mode;  // 0 try_recv, 1 recv_blocking, 2 coroutine recv
  };
  for (Case c : {Case{"try_recv", 0}, Case{"recv_blocking", 1}, Case{"coroutine", 2}}) {
    SCOPED_TRACE(c.label);
    auto [tx, rx] = unbounded_channel<int>();
    // With a second sender, the channel may close only after both are gone.
    auto tx2 = tx;
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx2.send(2));
    { auto gone = std::move(tx); }
    { auto gone = std::move(tx2); }
    auto take = [&, &rx = rx]() -> std::expected<int, RecvError> {
      switch (c.mode) {
        case 0: return rx.try_recv();
        case 1: return rx.recv_blocking(kHangGuard);
        default: return run(*rt, rx.recv());
      }
    };
    // Both senders have gone by now, yet the queued values come out first, in the order sent.
    // Closed follows only when the queue is empty.
    EXPECT_EQ(take().value_or(0), 1);
    EXPECT_EQ(take().value_or(0), 2);
    auto end = take();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), RecvError::Closed);
  }
}

TEST_F(ChannelTest, WaitingReceiverSeesCloseWhenLastSenderGoes) {
  auto [tx, rx] = unbounded_channel<int>();
  auto waiting = rt->spawn([rx = std::move(rx)]() mutable -> awaitable<RecvError> {
    auto r = co_await rx.recv();
    // An unexpected message is mapped to Empty, so it cannot be mistaken for the Closed this test
    // waits for.
    co_return r ? RecvError::Empty : r.error();
  });
  EXPECT_FALSE(waiting.wait_for(20ms));
  { auto gone = std::move(tx); }
  EXPECT_EQ(finish(waiting).value_or(RecvError::Empty), RecvError::Closed);
}

TEST_F(ChannelTest, SendFailsWithTheValueOnceTheReceiverIsGone) {
  {
    auto [tx, rx] = unbounded_channel<std::string>();
    // Accepted although nobody reads it; only sends made after the receiver is gone are refused.
    ASSERT_TRUE(tx.send("kept until drop"));
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send("back");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SendErrorKind::Closed);
    EXPECT_EQ(r.error().value, "back");
  }
  {
    // A sender waiting for room is released with Closed when the receiver goes away.
    auto [tx, rx] = bounded_channel<std::string>(1);
    ASSERT_TRUE(tx.try_send("fills"));
    auto waiting = rt->spawn([tx = tx]() -> awaitable<std::optional<SendError<std::string>>> {
      auto r = co_await tx.send("blocked");
      if (r) co_return std::nullopt;
      co_return std::move(r.error());
    });
    EXPECT_FALSE(waiting.wait_for(20ms));
    { auto gone = std::move(rx); }
    auto err = finish(waiting);
    // The outer check is the join, the inner one the optional, which is filled only when the send
    // failed.
    ASSERT_TRUE(err && *err);
    EXPECT_EQ((*err)->kind, SendErrorKind::Closed);
    EXPECT_EQ((*err)->value, "blocked");
  }
}

TEST_F(ChannelTest, CancelledReceiveLosesNoMessage) {
  auto [tx, rx] = unbounded_channel<int>();
  CancellationToken token;
  // The receiver is captured by reference because the same one is used again after the cancel. The
  // token is captured as a copy, and cancelling the original still reaches it.
  auto waiting = rt->spawn([&rx = rx, token]() -> awaitable<std::expected<int, RecvError>> {
    co_return co_await rx.recv(token);
  });
  EXPECT_FALSE(waiting.wait_for(20ms));
  token.cancel();
  auto r = finish(waiting);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), RecvError::Cancelled);

  // The cancelled wait left nothing behind: the next message goes to the next receive.
  ASSERT_TRUE(tx.send(9));
  EXPECT_EQ(run(*rt, rx.recv()).value_or(0), 9);

  // Deadlines: a coroutine through with_timeout, a thread through a plain timeout.
  auto timed = run(*rt, with_timeout(10ms, [&rx = rx](CancellationToken t) { return rx.recv(t); }));
  ASSERT_FALSE(timed);
  // The receive is stopped through its token, but a passed deadline is reported as TimedOut, which
  // keeps it apart from a cancel by the caller.
  EXPECT_EQ(timed.error(), RecvError::TimedOut);
  EXPECT_EQ(rx.recv_blocking(10ms).error(), RecvError::TimedOut);
  auto blocking = with_timeout(10ms, [&rx = rx](CancellationToken t) { return rx.recv_blocking(t); });
  EXPECT_EQ(blocking.error(), RecvError::TimedOut);
  // A cancelled parent wins over the deadline.
  CancellationToken parent;
  parent.cancel();
  // The parent is cancelled before the call, so the result must be Cancelled even though a
  // deadline is set as well.
  auto cancelled = with_timeout(parent, kHangGuard, [&rx = rx](CancellationToken t) { return rx.recv_blocking(t); });
  EXPECT_EQ(cancelled.error(), RecvError::Cancelled);
  ASSERT_TRUE(tx.send(10));
  EXPECT_EQ(rx.recv_blocking(kHangGuard).value_or(0), 10);
}

TEST_F(ChannelTest, OneshotDeliversOnceAndReportsADroppedSide) {
  {
    auto [tx, rx] = oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("hello")); });
    EXPECT_EQ(rx.recv_blocking(kHangGuard).value_or(""), "hello");
    // The single value has been taken, so the channel is finished: Closed, not Empty.
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
    t.join();
  }
  {
    // Sender dropped without sending: a waiting coroutine and a waiting thread both see Closed.
    auto [tx, rx] = oneshot<int>();
    auto waiting = rt->spawn([rx = std::move(rx)]() mutable -> awaitable<std::expected<int, RecvError>> {
      co_return co_await rx.recv();
    });
    EXPECT_FALSE(waiting.wait_for(20ms));
    { auto gone = std::move(tx); }
    auto r = finish(waiting);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error(), RecvError::Closed);

    auto [tx2, rx2] = oneshot<int>();
    // The thread's closure owns the sender and destroys it when the thread ends, so the close
    // arrives about 10 ms into the wait below.
    std::thread dropper([tx2 = std::move(tx2)]() mutable { std::this_thread::sleep_for(10ms); });
    EXPECT_EQ(rx2.recv_blocking(kHangGuard).error(), RecvError::Closed);
    dropper.join();
  }
  {
    // Receiver dropped: the value comes back to the sender.
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send("unwanted");
    ASSERT_FALSE(r);
    // Here the error is the value itself, with no kind beside it as in the queued channels.
    EXPECT_EQ(r.error(), "unwanted");
  }
}

// The channel keeps the newest 4 of messages 0 to 9, which are 6 to 9. The early receiver was due
// 0 next and missed six; the late one was due 5 and missed one.
TEST_F(ChannelTest, BroadcastLaggedReceiverLearnsHowManyItMissedAndResumesAtOldest) {
  auto [tx, early] = broadcast<int>(4);
  // A successful send returns the number of receivers: 1 here, and 2 once `late` has subscribed.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(tx.send(i).value_or(0), 1u);
  auto late = tx.subscribe();  // sees messages from 5 on
  for (int i = 5; i < 10; ++i) ASSERT_EQ(tx.send(i).value_or(0), 2u);

  struct Case {
    const char* label;
    BroadcastReceiver<int>* rx;
    std::uint64_t missed;
  };
  for (Case c : {Case{"early", &early, 6}, Case{"late", &late, 1}}) {
    SCOPED_TRACE(c.label);
    auto lag = c.rx->try_recv();
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error().kind, BroadcastRecvErrorKind::Lagged);
    EXPECT_EQ(lag.error().missed, c.missed);
    // Reporting the lag also moves the receiver on to the oldest message still kept, so reading
    // resumes at 6 without a second error.
    for (int i = 6; i < 10; ++i) EXPECT_EQ(c.rx->try_recv().value_or(-1), i);
    EXPECT_EQ(c.rx->try_recv().error().kind, BroadcastRecvErrorKind::Empty);
  }
}

// One receiver waits in a coroutine and the other on a thread. Each must get both messages before
// Closed. Two messages cannot overrun the 8 slots, so Lagged cannot occur.
TEST_F(ChannelTest, BroadcastReachesEveryWaitingReceiverThenCloses) {
  auto [tx, rx] = broadcast<std::string>(8);
  auto rx2 = tx.subscribe();
  auto waiting = rt->spawn([rx = std::move(rx)]() mutable -> awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    for (;;) {
      auto m = co_await rx.recv();
      if (!m) {
        EXPECT_EQ(m.error().kind, BroadcastRecvErrorKind::Closed);
        co_return got;
      }
      got.push_back(*m);
    }
  });
  std::vector<std::string> got2;
  std::thread thread_rx([&, rx2 = std::move(rx2)]() mutable {
    for (;;) {
      auto m = rx2.recv_blocking(kHangGuard);
      if (!m) {
        EXPECT_EQ(m.error().kind, BroadcastRecvErrorKind::Closed);
        return;
      }
      got2.push_back(*m);
    }
  });
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx.send("b"));
  { auto gone = std::move(tx); }
  // The thread writes got2 without a lock, so it must be joined before got2 is read below.
  thread_rx.join();
  const std::vector<std::string> expected{"a", "b"};
  EXPECT_EQ(finish(waiting).value_or(std::vector<std::string>{}), expected);
  EXPECT_EQ(got2, expected);
}

// A message sent while nobody listens is dropped, but the channel stays usable: a later subscriber
// misses 1 and receives 2.
TEST(Broadcast, SendWithoutReceiversIsANoticeNotAFailure) {
  auto [tx, rx] = broadcast<int>(2);
  { auto gone = std::move(rx); }
  auto r = tx.send(1);
  EXPECT_FALSE(r);  // NoReceivers
  auto sub = tx.subscribe();
  EXPECT_EQ(sub.try_recv().error().kind, BroadcastRecvErrorKind::Empty);  // nothing was kept
  EXPECT_EQ(tx.send(2).value_or(0), 1u);
  EXPECT_EQ(sub.try_recv().value_or(0), 2);
}

}  // namespace
}  // namespace kavrel::runtime
