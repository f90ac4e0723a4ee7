/*
 * Takes SpeakerEncoder from finding its model file, through loading it, to turning audio into an
 * embedding of 192 floats. Model choice is tested with dummy files, while loading and embedding
 * use the real test model. An encoder starts unloaded and create() must succeed before embed()
 * gives anything, but a failed create() leaves it ready for another try. The last test checks the
 * scaling to unit length by itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "engine/npc/speaker_encoder.h"
#include "tests/engine/npc/npc_audio.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/test_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::npc {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::CapturedLog;
using kavrel::testing::TempDir;

class SpeakerEncoderTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the bundled ONNX Runtime is chosen before any
  // session is built.
  static void SetUpTestSuite() { ::kavrel::test::use_bundled_onnxruntime(); }
  void SetUp() override {
    auto dir = TempDir::create("kavrel-encoder-");
    ASSERT_TRUE(dir) << dir.error();
    tmp_.emplace(std::move(*dir));
  }
  static fs::path model_dir() { return ::kavrel::test::test_model_dir("speaker_encoder"); }
  static SpeakerEncoderConfig config(fs::path dir) {
    SpeakerEncoderConfig c;
    c.model_dir = std::move(dir);
    return c;
  }
  std::optional<TempDir> tmp_;
};

// With both files present speaker.onnx wins, and ecapa_tdnn.onnx is taken only in its absence. A
// folder that bears the model's name does not count as a model.
TEST_F(SpeakerEncoderTest, ModelFileChoice) {
  const fs::path both = tmp_->path() / "both";
  kavrel::testing::write_file(both / "speaker.onnx");
  kavrel::testing::write_file(both / "ecapa_tdnn.onnx");
  EXPECT_EQ(speaker_encoder::model_path(both), both / "speaker.onnx");
  const fs::path older = tmp_->path() / "older";
  kavrel::testing::write_file(older / "ecapa_tdnn.onnx");
  EXPECT_EQ(speaker_encoder::model_path(older), older / "ecapa_tdnn.onnx");
  const fs::path folder_only = tmp_->path() / "folder";
  fs::create_directories(folder_only / "ecapa_tdnn.onnx");
  EXPECT_FALSE(speaker_encoder::model_path(folder_only));

  // With nothing installed, the data folder's model folder is the second place looked at.
  kavrel::testing::ScopedEnv data("XDG_DATA_HOME", tmp_->path().string());
  const fs::path fallback = tmp_->path() / "kavrel/models/speaker";
  kavrel::testing::write_file(fallback / "ecapa_tdnn.onnx");
  const auto found = speaker_encoder::find_model_dir();
  ASSERT_TRUE(found);
  // Checks only that the folder found holds a model, not that it is the fallback, because a model
  // installed on the machine would be found first.
  EXPECT_TRUE(speaker_encoder::model_path(*found));
}

// One encoder goes through three states of the same folder: no file, a file that is no model, and
// the real model.
TEST_F(SpeakerEncoderTest, CreateFailsWithoutAModelAndCanBeRetried) {
  const fs::path empty = tmp_->path() / "empty";
  fs::create_directories(empty);
  SpeakerEncoder encoder(config(empty));
  auto missing = encoder.create();
  ASSERT_FALSE(missing);
  // When neither file is there, the error names ecapa_tdnn.onnx, the last name tried.
  EXPECT_EQ(models::to_string(missing.error()), "Model file not found: " + (empty / "ecapa_tdnn.onnx").string());

  kavrel::testing::write_file(empty / "ecapa_tdnn.onnx", "not a model");
  auto broken = encoder.create();
  ASSERT_FALSE(broken);
  // Only the start of the text is fixed here; what follows it depends on the reason for the failed
  // load.
  EXPECT_EQ(models::to_string(broken.error()).rfind("Failed to load model: Model load error: ", 0), 0U)
      << models::to_string(broken.error());
  EXPECT_FALSE(encoder.loaded());

  fs::copy_file(model_dir() / "ecapa_tdnn.onnx", empty / "ecapa_tdnn.onnx", fs::copy_options::overwrite_existing);
  CapturedLog log(log::Level::info);
  ASSERT_TRUE(encoder.create());
  EXPECT_TRUE(encoder.loaded());
  EXPECT_TRUE(log.contains("Loading ECAPA-TDNN model from " + (empty / "ecapa_tdnn.onnx").string()));
  EXPECT_TRUE(log.contains("[ENCODER] CPU-only session created (no GPU acceleration)"));
  EXPECT_TRUE(log.contains("[ORT-EP] speaker_encoder"));
  EXPECT_TRUE(log.contains("ECAPA-TDNN model loaded successfully on CPU"));

  // Loaded: a second create does not look at the file again.
  fs::remove(empty / "ecapa_tdnn.onnx");
  EXPECT_TRUE(encoder.create());
}

TEST_F(SpeakerEncoderTest, EmbedChecksItsInputAndGivesUnitLength) {
  SpeakerEncoder encoder(config(model_dir()));
  // Not loaded wins over any length.
  for (const std::size_t n : {0U, 16000U}) {
    auto early = encoder.embed(std::vector<float>(n, 0.1F));
    ASSERT_FALSE(early);
    EXPECT_EQ(models::to_string(early.error()), "Model not loaded. Call initialize() first");
  }
  // The loop above needs an encoder without a model, so loading has to come after it.
  ASSERT_TRUE(encoder.create());

  struct Bad {
    std::size_t n;
    std::string text;
  };
  // Each length is one sample beyond a limit. The limits themselves, 3200 and 480000, are accepted
  // in the loop further down.
  const Bad bad[] = {
      {3199, "Audio too short: minimum 3200 samples required, got 3199"},
      {480001, "Audio too long: maximum 480000 samples allowed, got 480001"},
  };
  for (const Bad& b : bad) {
    auto got = encoder.embed(test::clip(b.n, 3));
    ASSERT_FALSE(got);
    EXPECT_EQ(models::to_string(got.error()), b.text);
  }
  for (const std::size_t n : {3200U, 24000U, 480000U}) {
    SCOPED_TRACE(n);
    auto got = encoder.embed(test::clip(n, 4));
    ASSERT_TRUE(got) << models::to_string(got.error());
    ASSERT_EQ(got->size(), 192U);
    double norm = 0.0;
    for (const float v : *got) norm += static_cast<double>(v) * v;
    // Unit length, unless the model's own output was (near) zero and came back as it was.
    if (norm > 1e-12) {
      EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-4);
    }
  }

  // Calls from two threads on one encoder run one after another and both succeed.
  std::vector<std::thread> callers;
  // Both threads add to it, so it must be atomic. They only count successes, and the check waits
  // until they have been joined.
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      if (encoder.embed(test::clip(24000, static_cast<std::uint32_t>(10 + i)))) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 2);
}

// 3 and 4 have length 5 and become 0.6 and 0.8. A vector of length 1e-9 comes back bit for bit, as
// dividing by so small a length would only blow up noise, and an empty one stays empty.
TEST(SpeakerEmbedding, L2Normalize) {
  EXPECT_EQ(speaker_encoder::l2_normalize(std::vector<float>{3.0F, 4.0F}), (std::vector<float>{0.6F, 0.8F}));
  const std::vector<float> tiny{1e-9F, 0.0F};
  EXPECT_EQ(speaker_encoder::l2_normalize(tiny), tiny);
  EXPECT_TRUE(speaker_encoder::l2_normalize(std::vector<float>{}).empty());
}

}  // namespace
}  // namespace kavrel::npc
