// Capture rings: bounded retention with the cursor following dropped samples,
// unread takes and absolute-position reads across the wrap of the storage, the
// signal stamp, and the named sources.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "engine/audio/audio_sources.h"
#include "engine/audio/capture_ring.h"

namespace kavrel::audio {
namespace {

std::vector<float> ramp(std::size_t n, float from) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(CaptureRing, EngineRingsHoldThirtySecondsAndDropTheOldest) {
  auto ring = CaptureRing::create();
  EXPECT_EQ(ring->max_len(), 480'000u);
  auto l = ring->lock();
  l.push_samples(ramp(480'001, 0.0f));
  EXPECT_EQ(l.len(), 480'000u);
  EXPECT_EQ(l.total(), 480'001u);
  EXPECT_EQ(l.cursor(), 0u);
  // The first sample went; the oldest retained one is the second.
  auto first = l.read_from(0, 2);
  EXPECT_EQ(first.start, 1u);
  EXPECT_EQ(first.samples, (std::vector<float>{1.0f, 2.0f}));
}

// A small ring, filled and read in steps, must behave as if samples were
// appended one by one with the oldest dropped when full.
struct RetentionCase {
  const char* name;
  std::size_t pre_fill;    // samples pushed first
  std::size_t pre_take;    // then taken (moves the cursor)
  std::size_t push;        // then pushed
  std::size_t want_len;
  std::uint64_t want_cursor;
  std::vector<float> want_unread;
};

TEST(CaptureRing, RetentionAndCursorFollowTheDroppedSamples) {
  const std::vector<RetentionCase> table = {
      // cap 16 in every case; samples are numbered from 0 in push order.
      {"full ring, cursor 10, push 3: cursor 7", 16, 10, 3, 16, 7, {10, 11, 12, 13, 14, 15, 16, 17, 18}},
      {"full ring, cursor 0, push 3: cursor stays 0", 16, 0, 3, 16, 0, ramp(16, 3)},
      {"cursor 2, push drops more than were read", 16, 2, 5, 16, 0, ramp(16, 5)},
      {"block longer than the ring keeps its tail", 4, 4, 40, 16, 0, ramp(16, 28)},
      {"room left: nothing dropped", 5, 3, 6, 11, 3, ramp(8, 3)},
      {"wrap of the storage", 12, 12, 10, 16, 6, ramp(10, 12)},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    CaptureRing ring(16);
    auto l = ring.lock();
    l.push_samples(ramp(c.pre_fill, 0.0f));
    EXPECT_EQ(l.take_unread(c.pre_take), ramp(c.pre_take, 0.0f));
    l.push_samples(ramp(c.push, static_cast<float>(c.pre_fill)));
    EXPECT_EQ(l.len(), c.want_len);
    EXPECT_EQ(l.cursor(), c.want_cursor);
    EXPECT_EQ(l.total(), c.pre_fill + c.push);
    EXPECT_EQ(l.take_unread(SIZE_MAX), c.want_unread);
    // At the end: an empty take changes nothing.
    const auto cursor = l.cursor();
    EXPECT_TRUE(l.take_unread(5).empty());
    EXPECT_EQ(l.cursor(), cursor);
  }
}

TEST(CaptureRing, ReadFromClampsIntoTheRetainedWindowWithoutMovingTheCursor) {
  CaptureRing ring(8);
  auto l = ring.lock();
  l.push_samples(ramp(13, 0.0f));  // retains 5..12, storage wrapped
  l.take_unread(2);
  struct Case {
    std::uint64_t position;
    std::size_t max;
    std::uint64_t start;
    std::vector<float> samples;
  };
  const std::vector<Case> cases = {
      {0, 3, 5, {5, 6, 7}},          // older than the window: from the oldest
      {10, 100, 10, {10, 11, 12}},   // crosses the wrap, max beyond the end
      {13, 4, 13, {}},               // exactly total
      {99, 4, 13, {}},               // beyond total
      {7, 0, 7, {}},
  };
  // read_into gives the same answers through one reused buffer that starts
  // longer than any read, so stale samples past a short read would show.
  std::vector<float> buffer(32, -1.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    auto got = l.read_from(c.position, c.max);
    EXPECT_EQ(got.start, c.start);
    EXPECT_EQ(got.samples, c.samples);
    const auto capacity = buffer.capacity();
    EXPECT_EQ(l.read_into(c.position, c.max, buffer), c.start);
    EXPECT_EQ(buffer, c.samples);
    EXPECT_EQ(buffer.capacity(), capacity);
  }
  EXPECT_EQ(l.cursor(), 2u);
}

TEST(CaptureRing, SignalStampNeedsOneSampleAtTheFloor) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> block;
    bool stamps;
  };
  const std::vector<Case> cases = {
      {"zeros", {0.0f, 0.0f, 0.0f}, false},
      {"just below", {0.0029f, -0.0029f}, false},
      {"NaN", {nan, 0.001f}, false},
      {"a single -0.003", {0.0f, -0.003f, 0.0f}, true},
      {"loud", {0.5f}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRing ring(64);
    auto l = ring.lock();
    EXPECT_FALSE(l.last_signal());
    const auto before = CaptureRing::Clock::now();
    l.push_samples(c.block);
    ASSERT_EQ(l.last_signal().has_value(), c.stamps);
    if (c.stamps) {
      EXPECT_GE(*l.last_signal(), before);
      EXPECT_LE(*l.last_signal(), CaptureRing::Clock::now());
    }
  }
  // A later quiet push keeps the earlier stamp.
  CaptureRing ring(64);
  auto l = ring.lock();
  l.push_samples(std::vector<float>{0.2f});
  const auto stamp = l.last_signal();
  l.push_samples(std::vector<float>{0.0f});
  EXPECT_EQ(l.last_signal(), stamp);
  EXPECT_EQ(l.generation(), 0u);
}

TEST(CaptureRing, ConcurrentWritersAndAReaderLoseNothingWithinCapacity) {
  // Two writers and the router-like reader on one ring: every sample arrives
  // once, and each writer's samples keep their order.
  auto ring = CaptureRing::create(1 << 16);
  constexpr int kBlocks = 200, kBlock = 32;
  auto writer = [&](float sign) {
    for (int b = 0; b < kBlocks; ++b) {
      std::vector<float> block(kBlock);
      for (int i = 0; i < kBlock; ++i) block[i] = sign * static_cast<float>(b * kBlock + i + 1);
      ring->lock().push_samples(block);
    }
  };
  std::vector<float> read;
  std::thread a(writer, 1.0f), b(writer, -1.0f);
  std::thread reader([&] {
    while (read.size() < 2u * kBlocks * kBlock) {
      auto got = ring->lock().take_unread(100);
      read.insert(read.end(), got.begin(), got.end());
    }
  });
  a.join();
  b.join();
  reader.join();
  float last_pos = 0, last_neg = 0;
  for (float x : read) {
    if (x > 0) {
      EXPECT_EQ(x, last_pos + 1);
      last_pos = x;
    } else {
      EXPECT_EQ(x, last_neg - 1);
      last_neg = x;
    }
  }
  EXPECT_EQ(last_pos, kBlocks * kBlock);
  EXPECT_EQ(last_neg, -kBlocks * kBlock);
}

TEST(AudioSources, BuiltInSourcesAndExtrasByStreamId) {
  auto sources = AudioSources::create(2, 100);
  ASSERT_TRUE(sources->desktop() && sources->game());
  EXPECT_EQ(sources->desktop()->name, "desktop");
  EXPECT_EQ(sources->desktop()->id, 1u);
  EXPECT_EQ(sources->desktop()->priority, 0);
  EXPECT_EQ(sources->desktop()->flag_b, 0);
  EXPECT_EQ(sources->game()->name, "game");
  EXPECT_EQ(sources->game()->id, 2u);
  EXPECT_EQ(sources->game()->priority, 1);
  EXPECT_EQ(sources->game()->flag_b, 1);
  EXPECT_EQ(sources->desktop()->ring->max_len(), 200u);
  EXPECT_NE(sources->desktop()->ring, sources->game()->ring);
  EXPECT_EQ(sources->counter, 0u);
  EXPECT_EQ(sources->limit, 100u);

  EXPECT_EQ(sources->get(0), nullptr);
  EXPECT_EQ(sources->get(1), sources->desktop());
  auto app = std::make_shared<const AudioSource>(AudioSource{"app", CaptureRing::create(10), 0, 0, 2, 0});
  auto other = std::make_shared<const AudioSource>(AudioSource{"other", CaptureRing::create(10), 0, 0, 3, 0});
  auto shadow = std::make_shared<const AudioSource>(AudioSource{"shadow", CaptureRing::create(10), 1, 0, 3, 0});
  sources->add_extra(app);
  sources->add_extra(other);
  sources->add_extra(shadow);
  EXPECT_EQ(sources->get(0), app);        // the first extra with that id
  EXPECT_EQ(sources->get(1), sources->desktop());  // built-ins come first
  auto all = sources->all();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], sources->desktop());
  EXPECT_EQ(all[1], sources->game());
  EXPECT_EQ(all[2], app);
  EXPECT_EQ(all[4], shadow);
}

TEST(StreamBuffers, SessionRingsByStream) {
  auto b = new_stream_buffers();
  EXPECT_EQ(b->stream(std::to_underlying(ops::Lane::Mic)), b->mic);
  EXPECT_EQ(b->stream(std::to_underlying(ops::Lane::Desktop)), b->desktop);
  EXPECT_EQ(b->stream(2), nullptr);
  EXPECT_EQ(b->mic->max_len(), 480'000u);
  EXPECT_NE(b->mic, b->desktop);
}

}  // namespace
}  // namespace kavrel::audio
