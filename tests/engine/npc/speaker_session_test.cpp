/*
 * Builds speaker sessions directly through SpeakerEncoder::build_session(), without an encoder
 * around them. Good sessions are run on a synthetic spectrogram and must give an embedding of the
 * fixed size for short and long input. Bad arguments must give an error that starts with the step
 * that failed.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/inference/ort/session.h"
#include "engine/npc/speaker_encoder.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/test_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::npc {
namespace {

namespace fs = std::filesystem;

class SpeakerSession : public ::testing::Test {
 protected:
  // The runtime library has to be chosen before the first session is built.
  static void SetUpTestSuite() { test::use_bundled_onnxruntime(); }
  static std::string model() { return (test::test_model_dir("speaker_encoder") / kSpeakerModelFile).string(); }
};

// Runs the encoder on `frames` frames of a log-mel spectrogram and returns its output.
std::vector<float> embed(inference::Session& session, std::int64_t frames) {
  // One float for each of 80 mel bands in each frame: 21 frames make 1680 values. The sine gives a
  // varied input that is the same on every run.
  std::vector<float> mel(static_cast<std::size_t>(80 * frames));
  for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = std::sin(static_cast<float>(i) * 0.01F);
  const std::array<std::int64_t, 3> shape{1, 80, frames};
  const std::array<inference::NamedTensor, 1> inputs{{{"mel_spectrogram", inference::TensorRef::of(mel, shape)}}};
  const std::array<const char*, 1> outputs{"embedding"};
  auto result = session.run(inputs, outputs);
  EXPECT_TRUE(result.has_value()) << result.error();
  // An EXPECT does not leave the function, so a failed run returns an empty vector here, which the
  // caller's size check then reports.
  if (!result || result->empty()) return {};
  return (*result)[0].values;
}

TEST_F(SpeakerSession, BuildsACpuSessionThatGivesTheEmbedding) {
  // Covers both an unset thread count and an explicit count of 2.
  for (const std::optional<std::uint32_t> threads : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2}}) {
    auto session = SpeakerEncoder::build_session(threads, model(), 0);
    ASSERT_TRUE(session.has_value()) << session.error().message;
    const auto inputs = (*session)->input_names();
    ASSERT_TRUE(inputs.has_value()) << inputs.error();
    EXPECT_EQ(*inputs, std::vector<std::string>{"mel_spectrogram"});
    // 0.2 s of audio (21 frames) and 30 s (3001 frames) both give one embedding.
    for (std::int64_t frames : {21, 3001}) {
      const auto embedding = embed(**session, frames);
      ASSERT_EQ(embedding.size(), kSpeakerEmbeddingDim);
      double sum = 0.0;
      // Absolute values keep positive and negative parts from cancelling out. The check below
      // fails for an all-zero embedding and also for NaN, which is never greater than 0.
      for (float v : embedding) sum += std::abs(v);
      EXPECT_GT(sum, 0.0);
    }
  }
}

TEST_F(SpeakerSession, EachFailingStepNamesItselfBeforeTheRuntimesText) {
  auto tmp = testing::TempDir::create("kavrel-speaker-");
  ASSERT_TRUE(tmp.has_value()) << tmp.error();
  const fs::path garbage = tmp->path() / "ecapa_tdnn.onnx";
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before a session tries to read it.
  std::ofstream(garbage) << "not a model";
  struct Case {
    const char* name;
    std::optional<std::uint32_t> threads;
    std::string model;
    std::string prefix;
  };
  // Each case breaks one step only. The first two leave the thread count unset so that loading is
  // reached; the third has a real model, so only the count of 4294967295, too large for a signed
  // 32-bit int, can fail.
  const std::vector<Case> cases = {
      {"missing model", std::nullopt, (tmp->path() / "absent.onnx").string(), "Model load error: "},
      {"not a model", std::nullopt, garbage.string(), "Model load error: "},
      {"thread count out of range", std::numeric_limits<std::uint32_t>::max(), model(), "Inter-thread config error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = SpeakerEncoder::build_session(c.threads, c.model, 0);
    ASSERT_FALSE(session.has_value());
    const std::string& message = session.error().message;
    EXPECT_EQ(message.rfind(c.prefix, 0), 0U) << message;
    EXPECT_GT(message.size(), c.prefix.size()) << message;  // the runtime's own words follow
  }
}

}  // namespace
}  // namespace kavrel::npc
