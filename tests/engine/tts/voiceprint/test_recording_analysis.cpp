// The measures of a voice recording on generated signals: silence, tones, noise,
// clipped tones and speech-like bursts, each checked against the numbers worked
// out by hand from the signal (where the speech starts, frame RMS values), and
// the learning progress of gathered segments.

#include "engine/tts/voiceprint/recording_analysis.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

namespace kavrel::tts::service {
namespace {

constexpr std::uint32_t kRate = 16000;

std::vector<float> silence(std::size_t n) { return std::vector<float>(n, 0.0F); }

std::vector<float> tone(std::size_t n, float amplitude, double hz = 220.0, std::uint32_t rate = kRate) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

std::vector<float> noise(std::size_t n, float amplitude, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(n);
  for (auto& v : out) {
    v = dist(gen);
  }
  return out;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST(TrimSilence, NothingAudibleTrimsToNothing) {
  EXPECT_TRUE(trim_silence({}, kRate).empty());
  EXPECT_TRUE(trim_silence(silence(kRate), kRate).empty());
  EXPECT_TRUE(trim_silence(tone(kRate, 0.00009F), kRate).empty());
  EXPECT_TRUE(trim_silence(noise(kRate, 0.00009F), kRate).empty());
  // Audible, but no 10 ms window reaches the floor of 0.01 RMS: no speech, not
  // the last 50 ms of the hiss.
  EXPECT_TRUE(trim_silence(noise(kRate, 0.008F), kRate).empty());
}

TEST(TrimSilence, ToneBetweenSilencesKeepsTheToneAndFiftyMillisecondsEachSide) {
  // Tone at [32000, 48000): the start search reaches window 32000 (its window
  // [31920, 32080) is half tone, RMS 0.25 > 0.03); the end search from 64000
  // down in steps of 160 first finds tone at 48000 (window [47919, 48079)).
  const auto rec = concat({silence(2 * kRate), tone(kRate, 0.5F), silence(2 * kRate)});
  const auto trimmed = trim_silence(rec, kRate);
  ASSERT_EQ(trimmed.size(), (48000U + 800U) - (32000U - 800U));
  EXPECT_EQ(trimmed.front(), 0.0F);
  EXPECT_EQ(trimmed[800], rec[32000]);
  EXPECT_NEAR(static_cast<double>(trimmed.size()) / kRate, 1.1, 0.001);
}

TEST(TrimSilence, MarginIsClippedToTheRecording) {
  // Speech from the first sample to the last keeps every sample.
  const auto rec = noise(kRate / 2, 0.4F);
  EXPECT_EQ(trim_silence(rec, kRate), rec);
  // A clipped (square-topped) tone is speech as much as a clean one.
  auto clipped = tone(kRate, 2.0F);
  for (auto& v : clipped) {
    v = std::clamp(v, -1.0F, 1.0F);
  }
  EXPECT_EQ(trim_silence(concat({clipped, silence(kRate)}), kRate).size(), 16000U + 800U);
}

TEST(TrimSilence, QuietBedUnderSpeechIsCutAsSilence) {
  // Noise at 2 % of a 0.8 peak stays under 6 % of it and is trimmed away.
  const auto rec = concat({noise(kRate, 0.016F, 1), tone(kRate, 0.8F), noise(kRate, 0.016F, 2)});
  const auto trimmed = trim_silence(rec, kRate);
  EXPECT_NEAR(static_cast<double>(trimmed.size()), 16000.0 + 1600.0, 2.0 * 160.0);
}

TEST(TrimSilence, TinyRatesUseAWindowOfOneSample) {
  // Rate 50: window 1, margin max(1, 2) = 2 samples.
  const std::vector<float> rec = {0, 0, 0, 0, 0.5F, 0.5F, 0, 0, 0, 0};
  EXPECT_EQ(trim_silence(rec, 50), (std::vector<float>{0, 0, 0.5F, 0.5F, 0, 0}));
}

// RMS in dB of the 90th over the 10th percentile frame, computed here directly.
double direct_spread(const std::vector<float>& s, std::size_t frame) {
  std::vector<double> levels;
  for (std::size_t at = 0; at + frame <= s.size(); at += frame) {
    double sum = 0;
    for (std::size_t i = at; i < at + frame; ++i) {
      sum += static_cast<double>(s[i]) * s[i];
    }
    levels.push_back(std::sqrt(sum / static_cast<double>(frame)));
  }
  std::ranges::sort(levels);
  const auto n = levels.size();
  return 20.0 * std::log10(std::max(levels[n * 9 / 10], 1e-7) / std::max(levels[n / 10], 1e-7));
}

TEST(LevelSpread, NeedsFourWholeFrames) {
  const auto speech = concat({tone(800, 0.5F), silence(799)});
  ASSERT_EQ(speech.size(), 1599U);
  EXPECT_EQ(level_spread_db(speech, kRate), 0.0F);
  const auto four = concat({tone(800, 0.5F), silence(800)});
  EXPECT_GT(level_spread_db(four, kRate), 100.0F);
  // Below 2560 Hz the frame is 64 samples.
  EXPECT_EQ(level_spread_db(tone(255, 0.5F, 50.0, 1000), 1000), 0.0F);
  EXPECT_NE(level_spread_db(concat({tone(128, 0.5F, 50.0, 1000), silence(128)}), 1000), 0.0F);
}

TEST(LevelSpread, MatchesADirectComputation) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    double low;
    double high;
  };
  std::vector<float> bursts;
  for (int i = 0; i < 10; ++i) {
    const auto word = tone(4000, 0.3F + 0.05F * static_cast<float>(i), 180.0 + 20.0 * i);
    const auto pause = noise(3000, 0.002F, static_cast<unsigned>(i));
    bursts.insert(bursts.end(), word.begin(), word.end());
    bursts.insert(bursts.end(), pause.begin(), pause.end());
  }
  const std::vector<Case> cases = {
      {"steady tone", tone(3 * kRate, 0.5F), 0.0, 0.05},
      {"steady noise", noise(3 * kRate, 0.5F), 0.0, 1.0},
      {"speech with pauses", bursts, 30.0, 60.0},
      {"tone then silence floors at 1e-7", concat({tone(kRate, 0.5F), silence(kRate)}), 130.0, 131.0},
      {"partial last frame ignored", concat({tone(kRate, 0.5F), tone(399, 0.001F)}), 0.0, 0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const float got = level_spread_db(c.samples, kRate);
    EXPECT_NEAR(got, direct_spread(c.samples, 400), 1e-3);
    EXPECT_GE(got, c.low);
    EXPECT_LE(got, c.high);
  }
}

TEST(LearningProgress, RisesWithTheLongestSegmentOrTheTotal) {
  struct Case {
    const char* name;
    std::vector<std::size_t> segment_samples;
    float total_s;
    std::uint32_t rate;
    bool validating;
    float expected;
  };
  const std::vector<Case> cases = {
      {"nothing gathered", {}, 0.0F, 16000, false, 0.0F},
      {"2.25 s and 1 s", {36000, 16000}, 3.25F, 16000, false, 0.4F},
      {"90 s of short segments", std::vector<std::size_t>(45, 32000), 90.0F, 16000, false, 0.8F},
      {"capped at 0.8", {24000 * 9}, 9.0F, 24000, false, 0.8F},
      {"total further along", {24000}, 45.0F, 24000, false, 0.4F},
      {"validating", {}, 0.0F, 16000, true, 0.8F},
      {"rate 0 taken as 1", {}, 0.0F, 0, false, 0.0F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LearningState state;
    for (const auto n : c.segment_samples) {
      state.segments.emplace_back(n, 0.1F);
    }
    state.total_s = c.total_s;
    state.sample_rate = c.rate;
    state.validating = c.validating;
    EXPECT_NEAR(learning_progress(state), c.expected, 1e-6);
  }
  LearningState tiny_rate;
  tiny_rate.sample_rate = 0;
  tiny_rate.segments.emplace_back(2, 0.1F);  // 2 s at rate max(0, 1)
  EXPECT_NEAR(learning_progress(tiny_rate), 2.0F / 4.5F * 0.8F, 1e-6);
}

TEST(NowUnixMs, ReadsTheSystemClockInMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto now = now_unix_ms();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

}  // namespace
}  // namespace kavrel::tts::service
