#include "engine/asr/text/audio_preprocess.h"

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace {

using kavrel::asr::processing::apply_limited_gain;
using kavrel::asr::processing::AudioPreprocessSettings;
using kavrel::asr::processing::PeakLimiter;
using kavrel::asr::processing::pre_emphasis;
using kavrel::asr::processing::preprocess_audio;

TEST(PreprocessAudio, StepsInOrder) {
  struct Case {
    const char* name;
    std::vector<float> in;
    AudioPreprocessSettings s;
    std::vector<float> expected;
  };
  AudioPreprocessSettings dc;
  dc.remove_dc = true;
  AudioPreprocessSettings norm;
  norm.normalize_rms = true;
  norm.target_rms = 0.5F;
  AudioPreprocessSettings loud;
  loud.normalize_rms = true;
  loud.target_rms = 1.0F;
  AudioPreprocessSettings emph;
  emph.apply_pre_emphasis = true;
  emph.pre_emphasis = 0.5F;
  AudioPreprocessSettings gate;  // frames of 2 samples at 200 Hz
  gate.apply_gate = true;
  gate.sample_rate = 200;
  gate.gate_rms = 0.1F;
  AudioPreprocessSettings dc_then_emph = emph;
  dc_then_emph.remove_dc = true;

  const std::vector<Case> cases = {
      {"offset removed", {0.3F, 0.3F, 0.3F}, dc, {0, 0, 0}},
      {"zeros stay zeros", {0, 0, 0, 0}, norm, {0, 0, 0, 0}},
      {"scaled to the target", {0.1F, -0.1F, 0.1F, -0.1F}, norm, {0.5F, -0.5F, 0.5F, -0.5F}},
      // The peak would reach 1.7: the block is lowered to put it at the limiter's ceiling.
      {"a peak past full scale is limited, not clipped", {0.2F, -0.2F, 2.0F}, loud,
       {0.2F * 0.95F / 2.0F, -0.2F * 0.95F / 2.0F, 0.95F}},
      {"pre-emphasis uses the block before it", {1.0F, 1.0F, 0.0F}, emph, {1.0F, 0.5F, -0.5F}},
      {"quiet frame gated, last short frame too", {0.05F, 0.05F, 0.5F, 0.5F, 0.01F}, gate, {0, 0, 0.5F, 0.5F, 0}},
      {"dc removal before pre-emphasis", {1.0F, 3.0F}, dc_then_emph, {-1.0F, 1.5F}},
      {"not finite is silence", {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.2F},
       {}, {0, 0, 0.2F}},
      {"empty", {}, norm, {}},
  };
  for (const auto& c : cases) {
    const auto out = preprocess_audio(c.in, c.s);
    ASSERT_EQ(out.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-4) << c.name << " at " << i;
  }
}

TEST(PreEmphasis, BlocksChainLikeOneBlock) {
  const std::vector<float> all = {0.1F, 0.4F, -0.3F, 0.8F, 0.2F, -0.6F, 0.05F};
  const auto whole = pre_emphasis(all, true, 0.97F, 0.25F);
  const auto first = pre_emphasis(std::span(all).first(3), true, 0.97F, 0.25F);
  const auto second = pre_emphasis(std::span(all).subspan(3), true, 0.97F, first.second);
  std::vector<float> joined = first.first;
  joined.insert(joined.end(), second.first.begin(), second.first.end());
  EXPECT_EQ(joined, whole.first);
  EXPECT_EQ(whole.second, 0.05F);
  EXPECT_FLOAT_EQ(whole.first[0], 0.1F - 0.97F * 0.25F);

  const auto off = pre_emphasis(all, false, 0.97F, 0.25F);
  EXPECT_FLOAT_EQ(off.first[0], 0.1F);  // the previous sample is ignored when disabled
  const auto empty = pre_emphasis({}, true, 0.97F, 0.25F);
  EXPECT_TRUE(empty.first.empty());
  EXPECT_EQ(empty.second, 0.25F);
  EXPECT_EQ(pre_emphasis({}, false, 0.97F, 0.25F).second, 0.0F);
}

// A 440 Hz tone of amplitude `level` with a 1.5 ms burst of `peak` (a
// plosive, a shot) at sample 300 of every fourth 512-sample block.
std::vector<float> tone_with_peaks(float level, float peak, std::size_t blocks) {
  std::vector<float> x(blocks * 512);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = level * std::sin(2.0F * 3.14159265F * 440.0F * static_cast<float>(i) / 16000.0F);
  }
  for (std::size_t b = 1; b < blocks; b += 4) {
    for (std::size_t k = 0; k < 24; ++k) x[b * 512 + 300 + k] = (k % 2 == 0 ? peak : -peak);
  }
  return x;
}

// A gain stage's limiter over levels x peaks x gains: no sample past the
// ceiling, the full gain wherever the peaks are far, the peaks themselves
// brought to the ceiling rather than crushed, and the gain moving smoothly.
TEST(PeakLimiter, GainIsAppliedAndNoSampleGoesPastFullScale) {
  constexpr float kMinus1dB = 0.891F, kMinus6dB = 0.5F, kMinus12dB = 0.25F;
  const struct {
    float level, peak, gain;
  } cases[] = {
      {0.1F, kMinus1dB, 8.0F},   {0.1F, kMinus6dB, 8.0F},   {0.1F, kMinus12dB, 8.0F},
      {0.03F, kMinus1dB, 10.0F}, {0.03F, kMinus6dB, 10.0F}, {0.03F, kMinus12dB, 10.0F},
      {0.01F, kMinus1dB, 10.0F}, {0.01F, kMinus12dB, 2.0F},
      {0.01F, 0.05F, 10.0F},  // nothing to limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " peak " << c.peak << " gain " << c.gain);
    const auto x = tone_with_peaks(c.level, c.peak, 32);
    std::vector<float> y = x;
    PeakLimiter limiter;
    // The first block ramps up from unity; the gain is held from then on.
    for (std::size_t at = 0; at < y.size(); at += 512) limiter.apply(std::span{y}.subspan(at, 512), c.gain);

    float loudest = 0.0F, loudest_peak = 0.0F, largest_step = 0.0F;
    std::optional<float> previous_gain;
    for (std::size_t i = 512; i < y.size(); ++i) {
      loudest = std::max(loudest, std::fabs(y[i]));
      const std::size_t in_block = i % 512;
      const bool burst = (i / 512) % 4 == 1 && in_block >= 300 && in_block < 324;
      if (burst) loudest_peak = std::max(loudest_peak, std::fabs(y[i]));
      // Far from every burst: from 90 ms after one to 40 ms before the next.
      const bool far = (i / 512) % 4 == 0 && i > 512 * 4 && in_block >= 256;
      if (far) {
        EXPECT_NEAR(y[i], c.gain * x[i], 0.02F * c.gain * c.level) << "at " << i;
      }
      if (i >= 4 * 512 && std::fabs(x[i]) > 0.5F * c.level) {
        const float gain = y[i] / x[i];
        if (previous_gain) largest_step = std::max(largest_step, std::fabs(gain - *previous_gain));
        previous_gain = gain;
      }
    }
    EXPECT_LE(loudest, PeakLimiter::kCeiling);
    const float wanted = std::min(c.peak * c.gain, PeakLimiter::kCeiling);
    EXPECT_GE(loudest_peak, 0.9F * wanted) << "the peaks were lowered further than the ceiling needs";
    // Samples near zero crossings are skipped, so consecutive ones may lie a few samples apart.
    EXPECT_LE(largest_step, 8.0F * c.gain / PeakLimiter::kLookahead) << "the gain jumped instead of ramping";
  }
}

TEST(PeakLimiter, LeavesTheSourceAloneAtUnityAndNeverAttenuatesBelowIt) {
  std::vector<float> x(512);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i % 2 == 0 ? 0.3F : -0.3F);
  x[200] = 1.0F;  // already at full scale in the source
  x[201] = -1.2F;
  {
    PeakLimiter limiter;
    EXPECT_TRUE(limiter.at_unity());
    std::vector<float> y = x;
    limiter.apply(y, 1.0F);
    EXPECT_EQ(y, x);
  }
  PeakLimiter limiter;
  std::vector<float> y = x;
  limiter.apply(y, 3.0F);
  EXPECT_FLOAT_EQ(y[200], 1.0F) << "neither raised nor pushed below the source";
  EXPECT_FLOAT_EQ(y[201], -1.2F);
  EXPECT_FALSE(limiter.at_unity());
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (i != 201) {
      EXPECT_LE(std::fabs(y[i]), 1.0F) << i;
    }
  }
  // Back to unity: the gain comes down within a block and the next one is untouched.
  for (int block = 0; block < 40 && !limiter.at_unity(); ++block) {
    std::vector<float> quiet(512, 0.01F);
    limiter.apply(quiet, 1.0F);
  }
  EXPECT_TRUE(limiter.at_unity());
}

TEST(PeakLimiter, ABlockNormalisedToItsLevelKeepsItsPeaksUnderTheCeiling) {
  // Mostly quiet with loud bursts: raising its level to 0.1 RMS would put the bursts near 2.
  auto x = tone_with_peaks(0.02F, 0.4F, 16);
  AudioPreprocessSettings s;
  s.normalize_rms = true;
  s.target_rms = 0.1F;
  const auto y = preprocess_audio(x, s);
  float loudest = 0.0F;
  double sum = 0.0;
  for (float v : y) {
    loudest = std::max(loudest, std::fabs(v));
    sum += static_cast<double>(v) * v;
  }
  EXPECT_LE(loudest, PeakLimiter::kCeiling);
  EXPECT_GE(loudest, 0.9F * PeakLimiter::kCeiling);
  EXPECT_GT(std::sqrt(sum / static_cast<double>(y.size())), 0.08) << "the level still came up near the target";

  std::vector<float> block = {0.5F, -0.5F, 0.5F};
  apply_limited_gain(block, 4.0F);
  for (float v : block) EXPECT_FLOAT_EQ(std::fabs(v), PeakLimiter::kCeiling);
}

}  // namespace
