// The TEN detector through sherpa-onnx on the generated model: models that
// sherpa-onnx would end the process on are refused first; speech is told
// apart from silence; bad samples and odd chunk sizes are taken.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/asr/vad/ten_vad.h"
#include "tests/engine/asr/vad/vad_test_support.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::asr {
namespace {

namespace fs = std::filesystem;

// Shares the folder of generated models between the tests, while each test creates its own
// detectors.
class TenVadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kavrel::test::use_bundled_onnxruntime();
    auto dir = kavrel::test::test_models_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    models_ = *dir / "ten_vad";
  }

  // The default is the usable model; other names pick the deliberately unsuitable variants beside
  // it.
  static fs::path model(const char* name = "ten-vad.onnx") { return models_ / name; }

  // Like the Silero fixture, returns nullptr after recording a failure, so callers check the
  // pointer before using it.
  static std::unique_ptr<TenVad> load(const VadSettings& settings = {}) {
    auto vad = TenVad::load(kavrel::test::sherpa_runtime().vad, model(), settings);
    EXPECT_TRUE(vad.has_value()) << vad.error().message();
    return vad ? std::move(*vad) : nullptr;
  }

  // Static because the suite setup fills it before any fixture object exists; inline allows the
  // definition inside the class.
  static inline fs::path models_;
};

// Each of these would end the process inside sherpa-onnx (an uncaught
// exception or its own exit): the test surviving is half the check.
TEST_F(TenVadTest, RefusesModelsSherpaOnnxWouldAbortOn) {
  auto dir = kavrel::testing::TempDir::create("kavrel-ten-").value();
  const auto empty = dir.path() / "empty.onnx";
  std::ofstream{empty}.flush();
  const auto truncated = dir.path() / "truncated.onnx";
  {
    std::ifstream in(model(), std::ios::binary);
    // 600 bytes are a genuine beginning of the model, so the file is neither empty nor complete.
    std::string head(600, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream{truncated, std::ios::binary} << head;
  }
  // The reason may stand anywhere in the message. For the empty and the truncated file it is just
  // the common lead, so those two cases ask for no particular cause.
  struct Case {
    std::string name;
    fs::path path;
    std::string reason_part;
  };
  const std::vector<Case> cases{
      {"no metadata", model("ten-vad-no-metadata.onnx"), "no model_type"},
      {"another model_type", model("ten-vad-wrong-type.onnx"), "model_type is 'silero-vad'"},
      {"a Silero model", kavrel::test::silero_v5_model(), "no model_type"},
      {"empty file", empty, "Failed to create TEN-VAD: "},
      {"truncated model", truncated, "Failed to create TEN-VAD: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vad = TenVad::load(kavrel::test::sherpa_runtime().vad, c.path, {});
    // Fatal, since the error read below exists only after a refusal.
    ASSERT_FALSE(vad.has_value());
    EXPECT_EQ(vad.error().kind, AsrErrorKind::model_load_failed);
    EXPECT_TRUE(vad.error().message().starts_with("Model load failed: Failed to create TEN-VAD: "))
        << vad.error().message();
    EXPECT_NE(vad.error().message().find(c.reason_part), std::string::npos) << vad.error().message();
  }
}

TEST_F(TenVadTest, LoadErrorsOfPathAndSettings) {
  auto dir = kavrel::testing::TempDir::create("kavrel-ten-").value();
  // The byte 0xE8 is an accented letter in Latin-1, but in UTF-8 it opens a three-byte sequence,
  // and the plain letter after it makes the name invalid.
  const fs::path latin1 = dir.path() / "mod\xe8le.onnx";
  // A full copy of the good model, so the name is the only thing wrong and the UTF-8 check is what
  // refuses it.
  fs::copy_file(model(), latin1);
  const std::string missing = (dir.path() / "absent\xe8.onnx").string();
  struct Case {
    std::string name;
    fs::path path;
    VadSettings settings;
    AsrErrorKind kind;
    std::string message_prefix;
  };
  // The last case pairs a good model with a threshold no probability can reach, which must come
  // back as a load error.
  const std::vector<Case> cases{
      // Not found is reported before the UTF-8 check.
      {"missing, not UTF-8", missing, {}, AsrErrorKind::model_not_found, "Model file not found: " + missing},
      {"not UTF-8", latin1, {}, AsrErrorKind::model_load_failed,
       "Model load failed: Model path is not valid UTF-8: " + latin1.string()},
      {"threshold above 1", model(), VadSettings{.threshold = 2.0F}, AsrErrorKind::model_load_failed,
       "Model load failed: Failed to create TEN-VAD: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vad = TenVad::load(kavrel::test::sherpa_runtime().vad, c.path, c.settings);
    ASSERT_FALSE(vad.has_value());
    EXPECT_EQ(vad.error().kind, c.kind);
    EXPECT_TRUE(vad.error().message().starts_with(c.message_prefix)) << vad.error().message();
  }
}

TEST_F(TenVadTest, SeparatesSpeechFromSilence) {
  auto clip = kavrel::test::speech_between_silences(1.0, 1.5);
  if (!clip) GTEST_SKIP() << clip.error();
  const VadSettings settings{.threshold = 0.5F, .min_speech_ms = 80, .min_silence_ms = 300, .max_speech_s = 15.0F};
  auto vad = load(settings);
  ASSERT_NE(vad, nullptr);
  EXPECT_EQ(vad->window_size(), 256U);
  EXPECT_EQ(vad->name(), "ten-vad");
  std::size_t speech_hops = 0;
  // The flag may stay up until enough silence has passed. At 16 samples per millisecond, 300 ms
  // are 4800 samples; two hops of slack make it 5312, or 332 ms after the sentence.
  const std::size_t late = clip->speech_end + settings.min_silence_ms * 16 + 2 * 256;
  for (std::size_t at = 0; at + 256 <= clip->audio.size(); at += 256) {
    const auto out = vad->process(std::span{clip->audio}.subspan(at, 256)).value();
    // This detector reports its yes or no as exactly 1 or 0 rather than a graded probability, so
    // exact float comparison is right here.
    EXPECT_TRUE(out.probability == 0.0F || out.probability == 1.0F) << out.probability;
    EXPECT_EQ(out.probability == 1.0F, out.is_speech);
    // Unlike in the Silero detector, the run counters stay at 0 whatever the decision.
    EXPECT_EQ(vad->speech_run() + vad->silence_run(), 0U);
    // Only hops that end before the sentence or start after the late limit must be silent. Hops
    // between are left unjudged, because the flag rises and falls with a delay.
    if (at + 256 <= clip->speech_begin || at >= late) {
      EXPECT_FALSE(out.is_speech) << "hop at " << at << " is silence";
    }
    speech_hops += out.is_speech ? 1 : 0;
  }
  // Asks for more than half of the hops the sentence spans, leaving room for the delay at its
  // start.
  EXPECT_GT(speech_hops, (clip->speech_end - clip->speech_begin) / 256 / 2);

  // After a reset the count restarts and the flag is false until speech comes again.
  vad->reset();
  // A single silent hop after the reset: a leftover flag would still show as speech, and a
  // leftover count would exceed 1.
  const auto out = vad->process(std::vector<float>(256, 0.0F)).value();
  EXPECT_EQ(out.calls, 1U);
  EXPECT_FALSE(out.is_speech);
}

TEST_F(TenVadTest, BadSamplesAndOddChunkSizes) {
  auto clip = kavrel::test::speech_between_silences(0.5, 0.5);
  if (!clip) GTEST_SKIP() << clip.error();
  // The odd sizes are built around this detector's hop of 256 samples, half a Silero window.
  for (const auto& c : kavrel::test::odd_chunks(256)) {
    SCOPED_TRACE(c.name);
    auto vad = load(VadSettings{.threshold = 0.5F, .min_speech_ms = 80, .min_silence_ms = 300});
    ASSERT_NE(vad, nullptr);
    // The decision on the bad chunk is left open; it only has to return a result rather than an
    // error.
    EXPECT_TRUE(vad->process(c.samples).has_value());
    // Continues on the same detector without a reset, so a chunk that upset its buffering or state
    // would show up as missed speech.
    EXPECT_TRUE(kavrel::test::detects_speech(*vad, clip->audio)) << "speech after the bad chunk was not detected";
  }
}

}  // namespace
}  // namespace kavrel::asr
