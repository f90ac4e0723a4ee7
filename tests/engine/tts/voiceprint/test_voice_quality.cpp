// The voice-quality score and the assessment of an offered recording, on ONNX
// Runtime over synthetic estimators (tests/support/models/voice_quality_models.py)
// placed where the bundle keeps the real one: the 9.01 s input the model hears
// (repeated, cut, resampled), the opinion-scale mapping, every way the score
// becomes unavailable, and the assessment's checks on generated recordings and
// on decoded WAV files.

#include "engine/tts/voiceprint/voice_quality.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "engine/models/roles.h"
#include "engine/tts/voiceprint/recording_analysis.h"
#include "engine/tts/output/voice_out_audio.h"
#include "engine/tts/voiceprint/voice_recording.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::tts::voice_quality {
namespace {

namespace fs = std::filesystem;

const fs::path& models_dir() {
  static const std::unique_ptr<testing::TempDir> dir = [] {
    kavrel::test::use_bundled_onnxruntime();
    auto made = testing::TempDir::create("kavrel-voice-quality-");
    if (!made) {
      ADD_FAILURE() << made.error();
      return std::unique_ptr<testing::TempDir>{};
    }
    auto owned = std::make_unique<testing::TempDir>(std::move(*made));
    const std::string command = "/usr/bin/python3 '" KAVREL_SOURCE_DIR
                                "/tests/support/models/voice_quality_models.py' '" +
                                owned->path().string() + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "model generation failed: " << command;
    return owned;
  }();
  static const fs::path none;
  return dir ? dir->path() : none;
}

// A resources folder holding `model` (none: no estimator) where the bundle keeps it.
class Resources {
 public:
  explicit Resources(const std::string& model) : dir_(*testing::TempDir::create("kavrel-resources-")) {
    if (model.empty()) return;
    const fs::path target = *storage::roles::seed_path(dir_.path(), "vad") / "quality.onnx";
    fs::create_directories(target.parent_path());
    fs::copy_file(models_dir() / model, target);
  }
  std::optional<fs::path> path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

// 0.5 x i / n for i = 0 .. n - 1: every position tells where it came from.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.5F * static_cast<float>(i) / static_cast<float>(n);
  return out;
}

void expect_quality(const std::optional<VoiceQuality>& got, const VoiceQuality& want) {
  ASSERT_TRUE(got.has_value());
  EXPECT_FLOAT_EQ(got->sig, want.sig);
  EXPECT_FLOAT_EQ(got->bak, want.bak);
  EXPECT_FLOAT_EQ(got->ovr, want.ovr);
}

TEST(VoiceQualityInput, RepeatsCutsOrFillsToNineSecondsAndAHundredth) {
  EXPECT_EQ(model_input({}), std::vector<float>(kModelSamples, 0.0F));
  const auto three = ramp(48000);
  const auto input = model_input(three);
  ASSERT_EQ(input.size(), kModelSamples);
  for (std::size_t i : {0UZ, 47999UZ, 48000UZ, 96001UZ, 144000UZ, 144159UZ}) {
    EXPECT_EQ(input[i], three[i % 48000]) << i;
  }
  const auto twenty = ramp(20 * 16000);
  EXPECT_EQ(model_input(twenty), std::vector<float>(twenty.begin(), twenty.begin() + kModelSamples));
}

TEST(VoiceQualityMapping, PolynomialFitsOnTheOpinionScale) {
  const VoiceQuality q = map_raw_scores(3.0, 3.0, 3.0);
  EXPECT_FLOAT_EQ(q.sig, static_cast<float>(-0.08397278 * 9 + 1.22083953 * 3 + 0.0052439));
  EXPECT_FLOAT_EQ(q.bak, static_cast<float>(-0.13166888 * 9 + 1.60915514 * 3 - 0.39604546));
  EXPECT_FLOAT_EQ(q.ovr, static_cast<float>(-0.06766283 * 9 + 1.11546468 * 3 + 0.04602535));
}

TEST(VoiceQualityScore, TheModelHearsTheRepeatedCutOrResampledRecording) {
  const Resources res("gather.onnx");
  // The gather model reads input positions 1, 96001 and 144159.
  const auto three = ramp(48000);
  expect_quality(score(three, 16000, res.path()), map_raw_scores(three[1], three[1], three[159]));
  const auto twenty = ramp(20 * 16000);
  expect_quality(score(twenty, 16000, res.path()), map_raw_scores(twenty[1], twenty[96001], twenty[144159]));
  const auto at44k = ramp(44100 * 12);
  const auto at16k = *voice_out::resample_buffer(at44k, 44100, 16000);
  expect_quality(score(at44k, 44100, res.path()), map_raw_scores(at16k[1], at16k[96001], at16k[144159]));
}

TEST(VoiceQualityScore, UnavailableRatherThanGuessed) {
  const auto rec = ramp(16000);
  struct Case {
    const char* name;
    std::string model;
    std::span<const float> samples;
    std::uint32_t rate;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"no samples", "gather.onnx", {}, 16000, false},
      {"rate 0", "gather.onnx", rec, 0, false},
      {"no model file", "", rec, 16000, false},
      {"integer output", "int_scores.onnx", rec, 16000, true},
      {"input of another name", "wrong_input.onnx", rec, 16000, true},
      {"two values", "two_scores.onnx", rec, 16000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Resources res(c.model);
    const testing::CapturedLog log(log::Level::warn);
    EXPECT_FALSE(score(c.samples, c.rate, res.path()).has_value());
    EXPECT_EQ(log.contains("[TTS] voice quality score unavailable: "), c.warned);
  }
  EXPECT_FALSE(score(rec, 16000, std::nullopt).has_value());
}

}  // namespace
}  // namespace kavrel::tts::voice_quality

namespace kavrel::tts::service {
namespace {

using voice_quality::VoiceQuality;

constexpr std::uint32_t kRate = 16000;

// Speech-like: 0.1 s bursts of noise peaking at `peak` every 0.4 s with a faint
// hiss between, loud in its last 0.1 s so that nothing is trimmed. Crest about
// 3.5, level spread about 45 dB.
std::vector<float> speech(std::size_t n, float peak = 0.9F) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> unit(-1.0F, 1.0F);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool loud = i % 6400 < 1600 || i + 1600 >= n;
    out[i] = unit(gen) * (loud ? peak : peak * 0.005F);
  }
  return out;
}

std::vector<float> tone(std::size_t n, float amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = std::clamp(amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 200.0 * i / kRate)), -1.0F, 1.0F);
  }
  return out;
}


TEST(AssessRecording, ChecksOfEnrolmentWithoutAModel) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::vector<std::string> issues;
  };
  std::vector<float> padded(kRate, 0.0F);
  const auto five = speech(5 * kRate);
  padded.insert(padded.end(), five.begin(), five.end());
  padded.resize(padded.size() + kRate, 0.0F);
  const std::vector<Case> cases = {
      {"clean speech", speech(8 * kRate), {}},
      {"speech between silences", padded, {}},
      {"2.9 s", speech(46400), {"duration"}},
      {"3 s", speech(3 * kRate), {}},
      {"30 s", speech(30 * kRate), {}},
      {"30.1 s", speech(30 * kRate + 1600), {"duration"}},
      {"too quiet", speech(8 * kRate, 0.04F), {"level"}},
      {"steady tone", tone(5 * kRate, 0.5F), {"level", "snr"}},
      {"clipped tone", tone(5 * kRate, 3.0F), {"level", "snr"}},
      {"silence", std::vector<float>(5 * kRate, 0.0F), {"duration", "level", "snr"}},
      {"nothing", {}, {"duration", "level", "snr"}},
  };
  const std::optional<std::filesystem::path> no_model;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = assess_recording(c.samples, kRate, no_model);
    EXPECT_EQ(got.issues, c.issues);
    EXPECT_EQ(got.spread, level_spread_db(trim_silence(c.samples, kRate), kRate));
    EXPECT_FALSE(got.quality.has_value());
  }
  EXPECT_GT(assess_recording(speech(8 * kRate), kRate, no_model).spread, 40.0F);
}

TEST(AssessRecording, ScoredQualityAddsBackgroundAndSignal) {
  struct Case {
    const char* name;
    std::string model;
    std::vector<std::string> issues;
    std::optional<VoiceQuality> quality;
  };
  const std::vector<Case> cases = {
      {"clean", "raw_4.5_4.5_4.5.onnx", {}, voice_quality::map_raw_scores(4.5, 4.5, 4.5)},
      {"noisy and muffled", "raw_2_2_2.onnx", {"background", "signal"}, voice_quality::map_raw_scores(2, 2, 2)},
      {"noisy only", "raw_4.5_2_4.5.onnx", {"background"}, voice_quality::map_raw_scores(4.5, 2, 4.5)},
      {"model absent", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const voice_quality::Resources res(c.model);
    const auto got = assess_recording(speech(8 * kRate), kRate, res.path());
    EXPECT_EQ(got.issues, c.issues);
    ASSERT_EQ(got.quality.has_value(), c.quality.has_value());
    if (c.quality) voice_quality::expect_quality(got.quality, *c.quality);
  }
  // The other checks still run alongside a score.
  const voice_quality::Resources noisy("raw_2_2_2.onnx");
  EXPECT_EQ(assess_recording(tone(2 * kRate, 0.5F), kRate, noisy.path()).issues,
            (std::vector<std::string>{"duration", "level", "snr", "background", "signal"}));
}

std::vector<std::uint8_t> wav16(const std::vector<float>& mono, std::uint32_t rate, std::uint16_t channels) {
  std::vector<std::uint8_t> data;
  for (const float v : mono) {
    const auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0F, 1.0F) * 32767.0F));
    for (std::uint16_t c = 0; c < std::max<std::uint16_t>(channels, 1); ++c) {
      data.push_back(static_cast<std::uint8_t>(s & 0xFF));
      data.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
    }
  }
  std::vector<std::uint8_t> out;
  auto put = [&out](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto tag = [&out](const char* t) { out.insert(out.end(), t, t + 4); };
  tag("RIFF");
  put(36 + static_cast<std::uint32_t>(data.size()), 4);
  tag("WAVE");
  tag("fmt ");
  put(16, 4);
  put(1, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * 2U * channels, 4);
  put(2U * channels, 2);
  put(16, 2);
  tag("data");
  put(static_cast<std::uint32_t>(data.size()), 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(AssessRecording, DecodedWavFilesAreMeasuredAsTheirSamples) {
  const auto rec = speech(6 * 22050);
  const auto stereo = cosy::engine::decode_wav(wav16(rec, 22050, 2));
  ASSERT_TRUE(stereo.has_value()) << stereo.error();
  EXPECT_EQ(stereo->rate, 22050U);
  const std::optional<std::filesystem::path> no_model;
  EXPECT_TRUE(assess_recording(stereo->samples, stereo->rate, no_model).issues.empty());
  // A header of no channels and a data chunk cut short never reach the measures.
  EXPECT_FALSE(cosy::engine::decode_wav(wav16(rec, 22050, 0)).has_value());
  auto cut = wav16(rec, 22050, 1);
  cut.resize(cut.size() - 1001);
  EXPECT_FALSE(cosy::engine::decode_wav(cut).has_value());
}

}  // namespace
}  // namespace kavrel::tts::service
