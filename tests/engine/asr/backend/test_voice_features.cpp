#include "engine/asr/backend/voice_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace kavrel::asr::backend {
namespace {

std::vector<float> sine(std::size_t n, double hz, double amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
  return out;
}

TEST(MeanPowerSpectrum, FramesBinsAndMeanRemoval) {
  EXPECT_FALSE(mean_power_spectrum(std::vector<float>(1023, 0.5F)));
  // A constant block: its mean is removed from every frame, leaving only the floor.
  auto dc = mean_power_spectrum(std::vector<float>(1024 + 512 * 3, 0.5F));
  ASSERT_TRUE(dc);
  ASSERT_EQ(dc->size(), 513u);
  for (double p : *dc) EXPECT_NEAR(p, 1e-18, 1e-12);
  // 1000 Hz lies on bin 64. One frame of amplitude 1 under a periodic Hann window has
  // |X(64)| = 1024 / 4, so its power is 256^2 whatever the number of frames averaged.
  for (std::size_t n : {std::size_t{1024}, std::size_t{1024 + 512 * 5 + 100}}) {
    auto tone = mean_power_spectrum(sine(n, 1000.0, 1.0));
    ASSERT_TRUE(tone);
    EXPECT_NEAR((*tone)[64], 256.0 * 256.0, 256.0 * 256.0 * 1e-3) << n;
    EXPECT_NEAR((*tone)[63], 128.0 * 128.0, 128.0 * 128.0 * 1e-3) << n;
    EXPECT_LT((*tone)[70], 1e-3) << n;
  }
}

TEST(VoiceFeatures, ToneGivesItsFrequencyAndTheCrestOfASine) {
  const auto f = voice_features(sine(16000, 1000.0, 0.5));
  ASSERT_TRUE(f.valid);
  // The window spreads the tone over bins 63 to 65 symmetrically.
  EXPECT_NEAR(f.centroid_hz, 1000.0F, 1.0F);
  EXPECT_FLOAT_EQ(f.rolloff_hz, 65 * 15.625F);
  EXPECT_NEAR(f.crest_db, 20.0 * std::log10(std::sqrt(2.0)), 0.01);
}

TEST(VoiceFeatures, TooShortIsInvalidAndOnlyTheLast24000SamplesCount) {
  EXPECT_FALSE(voice_features(std::vector<float>(800, 0.2F)).valid);
  EXPECT_FALSE(voice_features({}).valid);

  // A loud low hum first, then 24000 samples of a quiet higher tone.
  auto mixed = sine(6000, 200.0, 0.9);
  const auto tail = sine(24000, 3000.0, 0.1);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  const auto whole = voice_features(mixed);
  const auto last = voice_features(tail);
  ASSERT_TRUE(whole.valid);
  EXPECT_EQ(whole.centroid_hz, last.centroid_hz);
  EXPECT_EQ(whole.rolloff_hz, last.rolloff_hz);
  EXPECT_EQ(whole.crest_db, last.crest_db);
  EXPECT_NEAR(whole.centroid_hz, 3000.0F, 2.0F);
}

TEST(VoiceFeatures, SilenceIsValidWithAFlatFloor) {
  const auto f = voice_features(std::vector<float>(4096, 0.0F));
  ASSERT_TRUE(f.valid);
  // Every bin holds the same floor: the centroid is the middle of 0..8000 Hz.
  EXPECT_NEAR(f.centroid_hz, 4000.0F, 0.01F);
  EXPECT_FALSE(std::isnan(f.crest_db));
}

}  // namespace
}  // namespace kavrel::asr::backend
