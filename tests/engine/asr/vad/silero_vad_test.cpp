// The Silero detector on the real v5 model: refusals, window handling, the
// truncation warning, bad samples, and speech told apart from silence.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/asr/vad/silero_vad.h"
#include "tests/engine/asr/vad/vad_test_support.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::asr {
namespace {

using kavrel::test::silero_v5_model;

// Gives the tests a detector on the real model and a repeatable signal. Each test loads its own
// detectors, because a detector carries context, recurrent state and counters from call to call.
class SileroVadTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the runtime is chosen before any model is
  // loaded.
  static void SetUpTestSuite() { kavrel::test::use_bundled_onnxruntime(); }

  static std::unique_ptr<SileroVad> load(VadSettings settings = {}) {
    auto vad = SileroVad::load(silero_v5_model(), settings);
    // A fatal ASSERT needs a function returning void, so a failed load is recorded here and
    // reported to the caller as nullptr. The error is read only when the expectation fails.
    EXPECT_TRUE(vad.has_value()) << vad.error().message();
    return vad ? std::move(*vad) : nullptr;
  }

  // Deterministic audio: a 220 Hz tone with noise, so that windows differ.
  static std::vector<float> tone(std::size_t n, std::size_t phase = 0) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = 0.3F * std::sin(2.0F * 3.14159265F * 220.0F * static_cast<float>(i + phase) / 16000.0F);
    }
    return out;
  }
};

TEST_F(SileroVadTest, RefusesFilesItCannotUse) {
  auto dir = kavrel::testing::TempDir::create("kavrel-silero-").value();
  const auto empty = dir.path() / "empty.onnx";
  // Opening the stream is enough to create a file of zero bytes.
  std::ofstream{empty}.flush();
  const auto text = dir.path() / "text.onnx";
  std::ofstream{text} << "this is not a model\n";
  const auto truncated = dir.path() / "truncated.onnx";
  {
    std::ifstream in(silero_v5_model(), std::ios::binary);
    // Keeps the first 4096 bytes: a real beginning of a model with the rest cut off, unlike the
    // text file, which is wrong from its first byte.
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream{truncated, std::ios::binary} << head;
  }
  const std::string missing = (dir.path() / "absent.onnx").string();

  // Each failure is checked in two vocabularies: the detector's own kind and the general kind it
  // converts to. They can differ, as onnx_runtime becomes model_load_failed. Only the start of the
  // message is compared, because what follows may be the runtime's own wording or a path.
  struct Case {
    std::string name;
    std::string path;
    VadErrorKind kind;
    AsrErrorKind asr_kind;
    std::string message_prefix;
  };
  // The path with a NUL needs its explicit length of 13 (6 + 1 + 6), since a string built from the
  // bare literal would end at "/tmp/a". The legacy model differs from the other bad files: it is
  // refused for its output names, as an inference error.
  const std::vector<Case> cases{
      {"missing file", missing, VadErrorKind::model_not_found, AsrErrorKind::model_not_found,
       "Model file not found: " + missing},
      {"NUL in the path", std::string{"/tmp/a\0b.onnx", 13}, VadErrorKind::model_not_found,
       AsrErrorKind::model_not_found, "Model file not found: /tmp/a"},
      {"a folder", dir.path().string(), VadErrorKind::model_not_found, AsrErrorKind::model_not_found,
       "Model file not found: "},
      {"empty file", empty.string(), VadErrorKind::onnx_runtime, AsrErrorKind::model_load_failed,
       "ONNX runtime error: "},
      {"text file", text.string(), VadErrorKind::onnx_runtime, AsrErrorKind::model_load_failed,
       "ONNX runtime error: "},
      {"truncated model", truncated.string(), VadErrorKind::onnx_runtime, AsrErrorKind::model_load_failed,
       "ONNX runtime error: "},
      {"legacy model", kavrel::test::silero_legacy_model().string(), VadErrorKind::inference,
       AsrErrorKind::inference,
       R"(Inference error: Model missing expected output 'stateN'. Found: ["output", "hn", "cn"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vad = SileroVad::load(c.path, {});
    // Fatal, because the lines below read the error, which exists only when the load failed.
    ASSERT_FALSE(vad.has_value());
    EXPECT_EQ(vad.error().kind, c.kind);
    EXPECT_TRUE(vad.error().message().starts_with(c.message_prefix)) << vad.error().message();
    const AsrError asr = vad.error().to_asr_error();
    EXPECT_EQ(asr.kind, c.asr_kind);
    // The conversion changes the kind but must carry the detail over unchanged.
    EXPECT_EQ(asr.detail, vad.error().detail);
  }
}

TEST_F(SileroVadTest, DescribesItself) {
  auto vad = load();
  ASSERT_NE(vad, nullptr);
  EXPECT_EQ(vad->window_size(), 512U);
  EXPECT_EQ(vad->name(), "silero");
}

// What the model sees of a window: the first 512 samples, zero-padded, after
// the previous context. Compared through the probability of a second window,
// which depends on both the padding and the context carried from the first.
TEST_F(SileroVadTest, WindowsAreCutPaddedAndCarryTheirContext) {
  const auto audio = tone(2048);
  const std::span<const float> a{audio};
  // An empty same_as skips the comparison of probabilities; the 1024-sample case gets its own at
  // the end of the test.
  struct Case {
    std::string name;
    std::vector<float> given;     // first call
    std::vector<float> same_as;   // first call of an equivalent detector
  };
  std::vector<float> padded(a.begin(), a.begin() + 100);
  // 100 real samples followed by 412 zeros, which is what the detector should build by itself.
  padded.resize(512, 0.0F);
  const std::vector<Case> cases{
      // Only the first 512 are judged, but the context is the last 64 of all 1024.
      {"1024 samples", {a.begin(), a.begin() + 1024}, {}},
      {"100 samples are padded", {a.begin(), a.begin() + 100}, padded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vad = load();
    // The twin is a second fresh detector, so both judge their first window from the same starting
    // state.
    auto twin = load();
    auto first = vad->predict(c.given);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    if (!c.same_as.empty()) {
      auto expected = twin->predict(c.same_as);
      ASSERT_TRUE(expected.has_value());
      EXPECT_FLOAT_EQ(first->probability, expected->probability);
    }
    const std::size_t n = c.given.size();
    // The context comes from the samples as given, not from the padded window. For 100 samples it
    // is samples 36 to 99; taken after padding it would be all zeros.
    const std::vector<float> tail(c.given.end() - 64, c.given.end());
    EXPECT_TRUE(std::ranges::equal(vad->context(), tail)) << "context must be the last 64 of " << n;
  }

  // 1024 samples: judged like their first 512 alone.
  auto cut = load();
  auto whole = load();
  auto p_cut = cut->predict(a.first(1024));
  auto p_first = whole->predict(a.first(512));
  ASSERT_TRUE(p_cut && p_first);
  EXPECT_FLOAT_EQ(p_cut->probability, p_first->probability);
}

TEST_F(SileroVadTest, ShortWindowsShiftTheContext) {
  auto vad = load();
  const auto audio = tone(512 + 10);
  ASSERT_TRUE(vad->predict(std::span{audio}.first(512)).has_value());
  ASSERT_TRUE(vad->predict(std::span{audio}.subspan(512, 10)).has_value());
  // Ten new samples push out the ten oldest, so the context keeps samples 458 to 511 and gains 512
  // to 521, again 64 in all. Padding zeros must not get in.
  std::vector<float> expected(audio.begin() + 512 - 54, audio.begin() + 512);
  expected.insert(expected.end(), audio.begin() + 512, audio.end());
  EXPECT_TRUE(std::ranges::equal(vad->context(), expected));

  // An empty window leaves the context alone but still counts as a call.
  auto out = vad->predict({});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->calls, 3U);
  EXPECT_TRUE(std::ranges::equal(vad->context(), expected));
}

TEST_F(SileroVadTest, TruncationIsWarnedAtMostEvery10sAndCountedAcrossResets) {
  // Captures from before the load, so that each truncation warning of this detector lands in the
  // snapshot.
  kavrel::testing::CapturedLog log(log::Level::warn);
  auto vad = load();
  const auto audio = tone(1024);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(vad->predict(audio).has_value());
  }
  // Three truncated calls in quick succession give a single warning; the other two fall inside the
  // 10 s interval.
  EXPECT_EQ(vad->truncation_warnings(), 1U);
  vad->reset();
  // The reset restarts the call count and lets the next truncation warn at once, although 10 s
  // have not passed. The occurrence number is not restarted, so this warning is #2.
  auto out = vad->predict(audio);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->calls, 1U);
  EXPECT_EQ(vad->truncation_warnings(), 2U);
  std::vector<std::string> warnings;
  for (const auto& line : log.snapshot()) {
    if (line.find("VAD chunk truncated") != std::string::npos) warnings.push_back(line);
  }
  // Fatal, because both entries are indexed below.
  ASSERT_EQ(warnings.size(), 2U);
  EXPECT_NE(warnings[0].find("VAD chunk truncated (occurrence #1): received 1024 samples, using first 512. "
                             "Expected 512 samples (32ms at 16kHz)."),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("(occurrence #2)"), std::string::npos) << warnings[1];

  // A plain 512-sample window warns nothing.
  ASSERT_TRUE(vad->predict(std::span{audio}.first(512)).has_value());
  EXPECT_EQ(vad->truncation_warnings(), 2U);
}

TEST_F(SileroVadTest, ThresholdIsInclusiveAndRunsCount) {
  const auto audio = tone(512);
  auto probe = load();
  // The probability is measured first and then used as the threshold. This works because a fresh
  // detector gives the same answer to the same window.
  const float p = probe->predict(audio).value().probability;
  struct Case {
    float threshold;
    bool speech;
  };
  // The second threshold is the next float above p, the smallest step that can turn the decision
  // to silence.
  for (const Case c : {Case{p, true}, Case{std::nextafter(p, 2.0F), false}}) {
    auto vad = load(VadSettings{.threshold = c.threshold});
    auto out = vad->process(audio);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->is_speech, c.speech) << c.threshold;
    // One call extends one run and leaves the other at 0.
    EXPECT_EQ(vad->speech_run(), c.speech ? 1U : 0U);
    EXPECT_EQ(vad->silence_run(), c.speech ? 0U : 1U);
  }
}

TEST_F(SileroVadTest, ResetGivesTheAnswersOfAFreshDetector) {
  const auto audio = tone(4096);
  auto fresh = load();
  auto used = load();
  // Eight windows change the context, the recurrent state and the counters before the reset.
  for (std::size_t at = 0; at < audio.size(); at += 512) {
    ASSERT_TRUE(used->predict(std::span{audio}.subspan(at, 512)).has_value());
  }
  used->reset();
  // The runs are unsigned, so a sum of 0 right after the reset stands for both being 0.
  EXPECT_EQ(used->speech_run() + used->silence_run(), 0U);
  // Comparing all eight windows matters: later answers depend on the state built up by earlier
  // ones, so a leftover could show after the first window too.
  for (std::size_t at = 0; at < audio.size(); at += 512) {
    auto a = fresh->predict(std::span{audio}.subspan(at, 512));
    auto b = used->predict(std::span{audio}.subspan(at, 512));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->calls, b->calls);
    EXPECT_FLOAT_EQ(a->probability, b->probability) << at;
  }
}

TEST_F(SileroVadTest, SeparatesSpeechFromSilence) {
  auto clip = kavrel::test::speech_between_silences(1.0, 1.5);
  if (!clip) GTEST_SKIP() << clip.error();
  auto vad = load(VadSettings{.threshold = 0.5F});
  std::size_t speech_windows = 0;
  // Stops before an incomplete last window, which keeps subspan inside the clip.
  for (std::size_t at = 0; at + 512 <= clip->audio.size(); at += 512) {
    auto out = vad->process(std::span{clip->audio}.subspan(at, 512));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // A window that only touches the sentence counts as inside it and is not held to silence. With
    // speech from sample 16000, the window at 15872 ends at 16384 and is exempt.
    const bool in_speech = at + 512 > clip->speech_begin && at < clip->speech_end;
    if (!in_speech) {
      EXPECT_FALSE(out->is_speech) << "window at " << at << " outside the sentence, p=" << out->probability;
    }
    speech_windows += out->is_speech ? 1 : 0;
  }
  const std::size_t sentence_windows = (clip->speech_end - clip->speech_begin) / 512;
  // Half is enough, since a sentence may hold pauses and soft sounds that stay below the
  // threshold.
  EXPECT_GT(speech_windows, sentence_windows / 2) << "of " << sentence_windows;
}

// NaN, infinities and clipped samples neither fail nor poison the recurrent
// state: speech that follows them is still found.
TEST_F(SileroVadTest, BadSamplesAndOddChunkSizes) {
  auto clip = kavrel::test::speech_between_silences(0.5, 0.5);
  if (!clip) GTEST_SKIP() << clip.error();
  for (const auto& c : kavrel::test::odd_chunks(512)) {
    SCOPED_TRACE(c.name);
    // A new detector per chunk, so that a failure points to the chunk named in the trace.
    auto vad = load(VadSettings{.threshold = 0.5F});
    auto out = vad->process(c.samples);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_TRUE(std::isfinite(out->probability));
    // The context is put before the next window, so a bad sample left in it would reach the model
    // again. NaN fails both comparisons and is caught by the same range check.
    EXPECT_TRUE(std::ranges::all_of(vad->context(), [](float s) { return s >= -1.0F && s <= 1.0F; }));
    // The same detector goes on without a reset; otherwise damage to its state would be hidden.
    EXPECT_TRUE(kavrel::test::detects_speech(*vad, clip->audio)) << "speech after the bad chunk was not detected";
  }
}

}  // namespace
}  // namespace kavrel::asr
