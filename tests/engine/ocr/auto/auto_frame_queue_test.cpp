// The frames of a run waiting to be read: limits, which frame thinning takes,
// the newest frame always kept, and the thinning line at most every 30 s.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ocr/auto/frame_queue.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::auto_ocr {
namespace {

using std::chrono::milliseconds;

const RunClock::time_point kT0 = RunClock::now();

// Frame number `tick`, captured `at_ms` after kT0, of `bytes` pixel bytes.
QueuedFrame frame(std::uint32_t tick, int at_ms, std::uint64_t bytes = 1000) {
  QueuedFrame q;
  q.frame.tick = tick;
  q.captured = kT0 + milliseconds(at_ms);
  q.bytes = bytes;
  return q;
}

std::vector<std::uint32_t> ticks(const std::vector<QueuedFrame>& frames) {
  std::vector<std::uint32_t> out;
  for (const auto& f : frames) out.push_back(f.frame.tick);
  return out;
}

TEST(FrameQueue, PopupOutputKeepsOnlyTheNewestFrameQuietly) {
  kavrel::testing::CapturedLog log(log::Level::info);
  FrameQueue queue(ops::AutoOcrOutput::Popup);
  EXPECT_TRUE(queue.push(frame(1, 0), "s", kT0).empty());
  EXPECT_EQ(ticks(queue.push(frame(2, 100), "s", kT0)), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.bytes(), 1000u);
  EXPECT_EQ(queue.pop()->frame.tick, 2u);
  EXPECT_EQ(queue.thinned_total(), 1u);
  EXPECT_FALSE(log.contains("waiting frames thinned"));
}

TEST(FrameQueue, AppOutputThinsTheFrameWithTheClosestNeighbours) {
  FrameQueue queue(ops::AutoOcrOutput::App);
  // 64 frames 100 ms apart, except frames 10 and 11 and 12 bunched together (10 ms apart), and
  // frames 30 to 32 bunched likewise: equal gaps, the one nearest the front goes.
  int at = 0;
  for (std::uint32_t t = 1; t <= 64; ++t) {
    at += (t == 11 || t == 12 || t == 31 || t == 32) ? 10 : 100;
    EXPECT_TRUE(queue.push(frame(t, at), "s", kT0).empty());
  }
  EXPECT_EQ(ticks(queue.push(frame(65, at + 100), "s", kT0)), (std::vector<std::uint32_t>{11}));
  EXPECT_EQ(queue.size(), 64u);
  EXPECT_EQ(ticks(queue.push(frame(66, at + 200), "s", kT0)), (std::vector<std::uint32_t>{31}));
  const auto left = queue.drain();
  EXPECT_EQ(left.back().frame.tick, 66u);  // the newest always stays
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.bytes(), 0u);
}

TEST(FrameQueue, TheByteLimitNeverTakesTheNewestFrame) {
  FrameQueue queue(ops::AutoOcrOutput::App);
  const std::uint64_t big = FrameQueue::kMaxBytes + 1;
  EXPECT_TRUE(queue.push(frame(1, 0, big), "s", kT0).empty());  // alone: kept, however large
  EXPECT_EQ(ticks(queue.push(frame(2, 10, big), "s", kT0)), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(queue.size(), 1u);  // still over the limit, but the newest stays
  EXPECT_EQ(queue.bytes(), big);
  // Three frames over the limit: interior ones go first, never more than were waiting.
  FrameQueue three(ops::AutoOcrOutput::App);
  const std::uint64_t third = FrameQueue::kMaxBytes / 2;
  three.push(frame(1, 0, third), "s", kT0);
  three.push(frame(2, 10, third), "s", kT0);
  EXPECT_EQ(ticks(three.push(frame(3, 20, third), "s", kT0)), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(ticks(three.drain()), (std::vector<std::uint32_t>{1, 3}));
}

TEST(FrameQueue, TheThinningLineComesAtMostEveryThirtySeconds) {
  kavrel::testing::CapturedLog log(log::Level::info);
  const auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& line : log.snapshot())
      if (line.find("waiting frames thinned") != std::string::npos) out.push_back(line);
    return out;
  };
  FrameQueue queue(ops::AutoOcrOutput::App);
  const std::uint64_t half = FrameQueue::kMaxBytes / 2 + 1;
  queue.push(frame(1, 0, half), "s7", kT0);
  queue.push(frame(2, 10, half), "s7", kT0);  // thins 1, logged
  queue.push(frame(3, 20, half), "s7", kT0 + std::chrono::seconds(10));  // thins 2, not logged
  queue.push(frame(4, 30, half), "s7", kT0 + std::chrono::seconds(31));  // thins 3, logged: 2 since the last
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("session_id=s7, thinned=1, total=1, waiting=1, waiting_mb=48"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("thinned=2, total=3"), std::string::npos) << got[1];
}

}  // namespace
}  // namespace kavrel::auto_ocr
