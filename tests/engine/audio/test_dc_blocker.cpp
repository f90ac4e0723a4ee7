// The DC blocker of the capture input: a constant offset is taken out from the
// first sample on, an offset that appears later within a few tens of
// milliseconds, the speech band passes at its level, and the state carries from
// block to block.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "engine/audio/capture_ring.h"
#include "engine/audio/dc_blocker.h"

namespace kavrel::audio {
namespace {

constexpr std::uint32_t kRate = kCaptureRate;
constexpr std::size_t kBlock = 512;

std::vector<float> tone(float hz, float amplitude, float offset, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = offset + amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / kRate));
  return v;
}

// Runs the filter over `samples` in blocks of kBlock, as the capture callbacks hand them over.
std::vector<float> filtered(std::vector<float> samples) {
  DcBlocker dc(kRate);
  for (std::size_t at = 0; at < samples.size(); at += kBlock)
    dc.process(std::span(samples).subspan(at, std::min(kBlock, samples.size() - at)));
  return samples;
}

double mean(std::span<const float> v) {
  double sum = 0;
  for (float x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

double rms(std::span<const float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(v.size()));
}

float peak(std::span<const float> v) {
  float p = 0;
  for (float x : v) p = std::max(p, std::fabs(x));
  return p;
}

// A tone on an offset from the first sample on: the output has no offset, no step at its start
// (never louder than the tone), and the tone's level, from the lowest voices' pitch to sibilants.
TEST(DcBlocker, TakesTheOffsetOutAndKeepsTheSpeechBand) {
  struct Case {
    float hz;
    float offset;
  };
  const Case cases[] = {{80, 0.4F}, {150, 0.4F}, {300, -0.3F}, {1000, 0.4F}, {3400, 0.25F}, {7000, -0.4F}};
  constexpr float kAmplitude = 0.3F;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hz << " Hz on " << c.offset);
    const std::vector<float> in = tone(c.hz, kAmplitude, c.offset, kRate);
    const std::vector<float> out = filtered(in);
    // Primed by the first block's mean, which a low tone moves a little: no step of the offset's size.
    EXPECT_LE(peak(std::span(out).first(kBlock)), kAmplitude * 1.15F) << "a step at the start";
    // After 50 ms the filter has settled: whole periods of the tone are measured.
    const auto settled = std::span(out).subspan(kRate / 20);
    const std::vector<float> ac = tone(c.hz, kAmplitude, 0.0F, kRate);
    EXPECT_NEAR(mean(settled), 0.0, 2e-3);
    EXPECT_NEAR(rms(settled) / rms(std::span(ac).subspan(kRate / 20)), 1.0, 0.035) << "the tone's level";
  }
}

// Silence on an offset stays silence, and an offset that appears half-way (a headset plugged in)
// is gone within 40 ms.
TEST(DcBlocker, AnOffsetAloneComesOutAsSilence) {
  const std::vector<float> steady = filtered(std::vector<float>(kRate, 0.4F));
  EXPECT_LE(peak(steady), 1e-6F);

  std::vector<float> step(kRate, 0.0F);
  std::fill(step.begin() + kRate / 2, step.end(), 0.4F);
  const std::vector<float> out = filtered(step);
  EXPECT_LE(peak(std::span(out).subspan(kRate / 2 + kRate * 40 / 1000)), 0.01F);
}

// Blocks of any size give what one block gives: the state is kept between them. The first block
// primes the filter, so it is the same in both runs.
TEST(DcBlocker, KeepsItsStateFromBlockToBlock) {
  const std::vector<float> in = tone(220, 0.3F, 0.4F, kRate / 2);
  std::vector<float> whole = in;
  DcBlocker once(kRate);
  once.process(std::span(whole).first(kBlock));
  once.process(std::span(whole).subspan(kBlock));

  std::vector<float> pieces = in;
  DcBlocker chunked(kRate);
  chunked.process(std::span(pieces).first(kBlock));
  std::size_t at = kBlock;
  for (std::size_t size = 1; at < pieces.size(); size = size * 3 + 1) {
    const std::size_t n = std::min(size, pieces.size() - at);
    chunked.process(std::span(pieces).subspan(at, n));
    at += n;
  }
  EXPECT_EQ(pieces, whole);

  // After a reset the next block primes it again: no step from the old stream's offset.
  std::vector<float> other(kBlock, -0.4F);
  chunked.reset();
  chunked.process(other);
  EXPECT_LE(peak(other), 1e-6F);
}

// A sample that is not a number leaves the filter working: what follows is finite and settles.
TEST(DcBlocker, ANonFiniteSampleDoesNotStopTheFilter) {
  std::vector<float> in = tone(440, 0.3F, 0.4F, kRate / 4);
  in[700] = std::numeric_limits<float>::quiet_NaN();
  in[701] = std::numeric_limits<float>::infinity();
  const std::vector<float> out = filtered(in);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x); }));
  EXPECT_NEAR(mean(std::span(out).subspan(kRate / 8)), 0.0, 2e-3);
}

// The host's blocks reach the lane's ring without their offset, each lane with a filter of its
// own; a block the session no longer accepts leaves the ring and the filter as they were.
TEST(StreamBuffers, HostBlocksLoseTheirOffsetPerLane) {
  auto buffers = new_stream_buffers();
  const std::vector<float> mic = tone(300, 0.2F, 0.4F, kBlock);
  const std::vector<float> desktop = tone(300, 0.2F, -0.3F, kBlock);
  const auto accept = [] { return true; };
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(buffers->push_host_block(0, mic, accept));
    ASSERT_TRUE(buffers->push_host_block(1, desktop, accept));
    EXPECT_FALSE(buffers->push_host_block(1, desktop, [] { return false; }));
  }
  EXPECT_FALSE(buffers->push_host_block(2, mic, accept)) << "no such lane";
  for (const auto& ring : {buffers->mic, buffers->desktop}) {
    const std::vector<float> got = ring->lock().take_unread(8 * kBlock);
    ASSERT_EQ(got.size(), 8 * kBlock);
    EXPECT_LE(peak(got), 0.25F);
    EXPECT_NEAR(mean(std::span(got).subspan(kBlock)), 0.0, 2e-3);
  }
}

}  // namespace
}  // namespace kavrel::audio
