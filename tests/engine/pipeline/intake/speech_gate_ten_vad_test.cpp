// The gate with the neural detector loaded the way the router loads it (the
// TEN model under the resources folder, sherpa-onnx bound), on a spoken
// sentence between silences pushed into a real ring.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "engine/inference/sherpa/sherpa_loader.h"
#include "engine/pipeline/intake/speech_gate.h"
#include "platform/paths/paths.h"
#include "tests/engine/asr/vad/vad_test_support.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::pipeline::intake {
namespace {

using namespace kavrel::audio;

namespace fs = std::filesystem;

TEST(SpeechGateTenVad, FindsTheSentenceWithItsPreRoll) {
  kavrel::test::use_bundled_onnxruntime();
  auto clip = kavrel::test::speech_between_silences(1.0, 1.5);
  if (!clip) GTEST_SKIP() << clip.error();
  auto models = kavrel::test::test_models_dir();
  ASSERT_TRUE(models.has_value()) << models.error();
  auto dir = kavrel::testing::TempDir::create("kavrel-gate-").value();
  fs::create_directories(dir.path() / "models" / "vad");
  fs::copy_file(*models / "ten_vad" / "ten-vad.onnx", dir.path() / "models" / "vad" / "ten-vad.onnx");
  platform::Paths paths;
  paths.resources_dir = dir.path();

  SpeechGateEntry entry;
  entry.detector = speech_gate::new_detector(
      speech_gate::ten_vad_loader(paths, std::make_shared<inference::SherpaRuntime>(kavrel::test::sherpa_runtime())),
      true);
  ASSERT_EQ(entry.detector->name(), "ten-vad");

  CaptureRing ring(480'000);
  ring.lock().push_samples(clip->audio);
  const auto now = CaptureRing::Clock::now();
  while (entry.position.value_or(0) + kGateWindow <= clip->audio.size()) {
    speech_gate::check_lag(entry, "game", ring, now);
  }
  ASSERT_TRUE(entry.speaking);
  // Heard no earlier than the window holding the first word, and within half a second of it.
  EXPECT_GE(entry.speech_start + kGatePreRoll + kGateWindow, clip->speech_begin);
  EXPECT_LE(entry.speech_start + kGatePreRoll, clip->speech_begin + 8'000);
  // The 1.5 s of silence after the sentence ends the voiced run.
  EXPECT_FALSE(entry.voiced);
  EXPECT_GE(entry.last_voice_position, clip->speech_begin);
  EXPECT_LE(entry.last_voice_position, clip->speech_end + 300 * 16 + 2 * kGateWindow);
}

}  // namespace
}  // namespace kavrel::pipeline::intake
