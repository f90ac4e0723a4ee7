/*
 * Checks a bounded log queue whose lines are written to a wrapped sink by a separate thread. A
 * test sink can hold that writer inside its first line, which makes the fill level of the queue
 * predictable instead of a matter of timing. The tests log while the writer is held, release it,
 * and read the collected lines once closing or draining has finished.
 */
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/base_sink.h>

#include "core/log/queued_sink.h"

namespace kavrel::log {
namespace {

using ::testing::ElementsAre;

// Keeps what it is given; while held, the writer waits inside the first line it writes.
class HeldSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void release() {
    std::lock_guard lock(gate_);
    held_ = false;
    opened_.notify_all();
  }
  // Waits until the writer is inside the sink with its first line.
  void wait_entered() {
    std::unique_lock lock(gate_);
    opened_.wait(lock, [this] { return entered_; });
  }
  // Read without a lock, so tests must first close the queue or drain it successfully.
  std::vector<std::string> texts;
  std::vector<std::size_t> threads;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::unique_lock lock(gate_);
      // Set before waiting for the release, so that wait_entered can return while the writer is
      // still held.
      entered_ = true;
      opened_.notify_all();
      opened_.wait(lock, [this] { return !held_; });
    }
    // Copied because the payload is a view that need not outlive this call.
    texts.emplace_back(msg.payload.data(), msg.payload.size());
    threads.push_back(msg.thread_id);
  }
  void flush_() override {}

 private:
  std::mutex gate_;
  std::condition_variable opened_;
  bool held_ = true;
  bool entered_ = false;
};

TEST(QueuedSink, AFullQueueDropsItsOldestWaitingLinesAndClosingWritesTheRestInOrder) {
  auto sink = std::make_shared<HeldSink>();
  std::size_t dropped = 0;
  {
    QueuedSink queued(sink, 3, "test");
    queued.log(spdlog::level::info, "first");
    sink->wait_entered();  // "first" is being written; the queue is empty again
    // With room for three, "d" pushes out "a" and "e" pushes out "b", which leaves c, d, e and a
    // drop count of 2.
    for (const char* text : {"a", "b", "c", "d", "e"}) queued.log(spdlog::level::warn, text);
    dropped = queued.dropped();
    // Must come before the block ends, since closing waits for a writer that would otherwise stay
    // held.
    sink->release();
  }  // closing waits for the queue to be written
  EXPECT_EQ(dropped, 2U);
  EXPECT_THAT(sink->texts, ElementsAre("first", "c", "d", "e"));
}

TEST(QueuedSink, LinesCarryTheThreadThatLoggedThem) {
  auto sink = std::make_shared<HeldSink>();
  sink->release();
  std::size_t other = 0;
  {
    QueuedSink queued(sink, 16, "test");
    queued.log(spdlog::level::info, "here");
    std::thread([&] {
      other = spdlog::details::os::thread_id();
      // The join below makes "there" follow "here" and lets the main thread read other afterwards.
      queued.log(spdlog::level::info, "there");
    }).join();
  }
  EXPECT_THAT(sink->texts, ElementsAre("here", "there"));
  EXPECT_THAT(sink->threads, ElementsAre(spdlog::details::os::thread_id(), other));
}

TEST(QueuedSink, DrainWaitsForEveryEarlierLineAndTheWriterGoesOn) {
  auto sink = std::make_shared<HeldSink>();
  QueuedSink queued(sink, 3, "test");
  queued.log(spdlog::level::info, "first");
  sink->wait_entered();
  for (const char* text : {"a", "b", "c", "d", "e"}) queued.log(spdlog::level::warn, text);  // "a" and "b" dropped
  EXPECT_FALSE(queued.drain(std::chrono::milliseconds(0))) << "the writer is held inside the sink";
  bool drained = false;
  // Draining runs on its own thread so that the release can happen while it waits; it also
  // succeeds if the release comes first.
  std::thread waiter([&] { drained = queued.drain(std::chrono::seconds(60)); });
  sink->release();
  waiter.join();
  ASSERT_TRUE(drained);
  EXPECT_THAT(sink->texts, ElementsAre("first", "c", "d", "e"));
  // Shows that draining does not stop the writer.
  queued.log(spdlog::level::err, "after");
  ASSERT_TRUE(queued.drain(std::chrono::seconds(60)));
  EXPECT_THAT(sink->texts, ElementsAre("first", "c", "d", "e", "after"));
}

}  // namespace
}  // namespace kavrel::log
