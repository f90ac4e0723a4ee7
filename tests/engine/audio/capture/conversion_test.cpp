// Sample conversion: the resampler, the microphone's per-block processing and
// callback, and the desktop decimation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "engine/audio/capture/desktop_capture.h"
#include "engine/audio/dc_blocker.h"
#include "engine/audio/capture/mic_callback.h"
#include "engine/audio/capture/mic_processor.h"
#include "engine/audio/capture/sinc_resampler.h"

namespace kavrel::audio::capture {
namespace {

namespace pa = platform::audio;

std::vector<float> sine(double freq, std::uint32_t rate, std::size_t frames, std::size_t channels = 1) {
  std::vector<float> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const auto v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(f) / rate));
    for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = v;
  }
  return out;
}

double rms(const std::vector<float>& v, std::size_t from) {
  double s = 0;
  for (std::size_t i = from; i < v.size(); ++i) s += double{v[i]} * v[i];
  return std::sqrt(s / static_cast<double>(v.size() - from));
}

TEST(SincResampler, RefusesBadParameters) {
  EXPECT_FALSE(SincResampler::create(0, 16000, 1, 1024));
  EXPECT_FALSE(SincResampler::create(48000, 16000, 0, 1024));
  EXPECT_FALSE(SincResampler::create(48000, 16000, 1, 0));
}

// Whatever the rate, the output count follows the input exactly (no drift), a
// tone in the pass band keeps its level and one above the new Nyquist is removed.
TEST(SincResampler, CountsPassBandAndStopBand) {
  struct Case {
    std::uint32_t rate;
    double freq;
    double min_rms, max_rms;
  };
  const Case cases[] = {
      {48000, 1000, 0.34, 0.37},  // pass band: 0.5 / sqrt(2)
      {44100, 3000, 0.34, 0.37},
      {8000, 1000, 0.34, 0.37},   // upsampling
      {48000, 12000, 0.0, 0.01},  // above 8 kHz: stop band
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    auto r = SincResampler::create(c.rate, 16000, 1, 1024);
    ASSERT_TRUE(r);
    const auto in = sine(c.freq, c.rate, 1024 * 40);
    std::vector<float> out;
    std::vector<float> slot(r->max_output_frames());
    for (std::size_t k = 0; k < 40; ++k) {
      const std::size_t n = r->process(in.data() + k * 1024, slot.data());
      ASSERT_LE(n, r->max_output_frames());
      out.insert(out.end(), slot.begin(), slot.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // ceil(frames * 16000 / rate) outputs after any whole number of frames.
    EXPECT_EQ(out.size(), (std::uint64_t{1024} * 40 * 16000 + c.rate - 1) / c.rate);
    const double level = rms(out, 200);
    EXPECT_GE(level, c.min_rms);
    EXPECT_LE(level, c.max_rms);
  }
}

TEST(MicProcessor, WaitsForFullChunksWhenResampling) {
  auto p = MicProcessor::create(2, 48000);
  ASSERT_TRUE(p);
  std::vector<float> out;
  const auto block = sine(440, 48000, 1023, 2);  // one frame short of a chunk
  ASSERT_TRUE(p->process(block, out));
  EXPECT_TRUE(out.empty());
  const auto one = sine(440, 48000, 1, 2);
  ASSERT_TRUE(p->process(one, out));
  EXPECT_EQ(out.size(), 342u);  // first chunk: ceil(1024 / 3)
  out.clear();
  const auto next = sine(440, 48000, 1024, 2);
  ASSERT_TRUE(p->process(next, out));
  EXPECT_EQ(out.size(), 341u);
}

TEST(MicProcessor, LargeBlockNeverOverflowsPending) {
  auto p = MicProcessor::create(2, 48000);
  ASSERT_TRUE(p);
  std::vector<float> out;
  const auto block = sine(440, 48000, 10'000, 2);
  ASSERT_TRUE(p->process(block, out));
  EXPECT_EQ(out.size(), 3072u);  // nine whole chunks: ceil(9216 / 3)
  EXPECT_LE(out.size(), p->max_output(10'000));
}

TEST(MicProcessor, AveragesFramesAt16kAndDropsPartialFrame) {
  auto p = MicProcessor::create(2, 16000);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->resamples());
  std::vector<float> out;
  const std::vector<float> block = {0.2f, 0.4f, -1.0f, 0.0f, 0.9f};
  ASSERT_TRUE(p->process(block, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 0.3f);
  EXPECT_FLOAT_EQ(out[1], -0.5f);
}

// Captures the tap's calls (a plain function, so through a global).
std::vector<float> g_tapped;
void record_tap(const float* samples, std::size_t count, std::uint16_t, std::uint32_t) {
  g_tapped.assign(samples, samples + count);
}

TEST(MicCallback, ConvertsEveryAcceptedFormat) {
  struct Case {
    pa::SampleFormat format;
    std::vector<unsigned char> bytes;
    std::vector<float> want;
  };
  auto i16 = [](std::int16_t a, std::int16_t b) {
    std::vector<unsigned char> v(4);
    std::memcpy(v.data(), &a, 2);
    std::memcpy(v.data() + 2, &b, 2);
    return v;
  };
  auto u16 = [](std::uint16_t a, std::uint16_t b) {
    std::vector<unsigned char> v(4);
    std::memcpy(v.data(), &a, 2);
    std::memcpy(v.data() + 2, &b, 2);
    return v;
  };
  std::vector<unsigned char> f32(8);
  const float fv[2] = {0.25f, -0.75f};
  std::memcpy(f32.data(), fv, 8);
  const Case cases[] = {
      {pa::SampleFormat::I16, i16(-32768, 16384), {-1.0f, 0.5f}},
      {pa::SampleFormat::U16, u16(32768, 0), {0.0f, -1.0f}},
      {pa::SampleFormat::F32, f32, {0.25f, -0.75f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(pa::format_name(c.format)));
    auto ring = CaptureRing::create(1000);
    auto p = MicProcessor::create(1, 16000);
    ASSERT_TRUE(p);
    MicCallback cb(std::move(*p), ring, &record_tap);
    g_tapped.clear();
    cb.on_block({c.bytes.data(), 2, 1, c.format, 0});
    EXPECT_EQ(g_tapped, c.want);
    // The ring gets the converted samples without their DC offset.
    std::vector<float> without_offset = c.want;
    DcBlocker(MicProcessor::kOutputRate).process(without_offset);
    EXPECT_EQ(ring->lock().take_unread(10), without_offset);
  }
  EXPECT_FALSE(MicCallback::accepts(pa::SampleFormat::I24));
  EXPECT_TRUE(MicCallback::accepts(pa::SampleFormat::U16));
}

TEST(DesktopDecimator, KeepsGroupsAlignedAcrossBlocks) {
  DesktopDecimator d;
  std::vector<float> out;
  std::vector<float> first(512, 0.3f);
  std::vector<float> second(488, 0.3f);
  d.feed(first, out);
  EXPECT_EQ(out.size(), 170u);
  EXPECT_EQ(d.pending(), 2u);
  d.feed(second, out);
  EXPECT_EQ(out.size(), 333u);
  EXPECT_EQ(d.pending(), 1u);

  DesktopDecimator mean;
  std::vector<float> one;
  const std::vector<float> group = {0.3f, 0.3f, 0.6f};
  mean.feed(group, one);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(one[0], 0.4f, 1e-6f);
}

TEST(DesktopAudioOutput, AveragesStereoFramesAndDropsBlocksWhenStopped) {
  auto ring = CaptureRing::create(1000);
  auto running = std::make_shared<std::atomic<bool>>(true);
  DesktopAudioOutput output(ring, running);
  // Left and right differ: frame means are 0.1, 0.2, 0.3, then -0.1, -0.2, -0.3 -> samples of
  // 0.2 and -0.2, which reach the ring without their DC offset.
  const std::vector<float> block = {0.0f, 0.2f, 0.1f, 0.3f, 0.2f, 0.4f, 0.0f, -0.2f, -0.1f, -0.3f, -0.2f, -0.4f};
  output.on_block({block.data(), 6, 2, pa::SampleFormat::F32, 0});
  std::vector<float> want = {0.2f, -0.2f};
  DcBlocker(kCaptureRate).process(want);
  auto got = ring->lock().take_unread(10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NEAR(got[0], want[0], 1e-6f);
  EXPECT_NEAR(got[1], want[1], 1e-6f);
  running->store(false);
  output.on_block({block.data(), 6, 2, pa::SampleFormat::F32, 0});
  EXPECT_EQ(ring->lock().len(), 2u);
}

}  // namespace
}  // namespace kavrel::audio::capture
