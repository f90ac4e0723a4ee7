// The Qwen3-ASR load on the real llama.cpp runtime (on the processor) with the generated decoder and
// ONNX encoder installed in their slots: two tier loads asking at once, a superseded load, and the
// large model that cannot serve this start.

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <fstream>
#include <thread>

#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/models/roles.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/qwen3_decoder.h"
#include "tests/support/models/test_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::asr::qwen {
namespace {

namespace fs = std::filesystem;

std::size_t lines_with(const testing::CapturedLog& log, std::string_view needle) {
  const auto lines = log.snapshot();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; }));
}

class QwenLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_bundled_onnxruntime(false);
    model_select::set_storage_dirs(storage::storage_dirs(dir_.path()));
    test::install_small_qwen_slots(dir_.path() / "content");
    loader::set_llama_runtime_dir(test::llama_runtime_dir());
    loader::set_runtime_factory(llama_runtime_factory({test::llama_runtime_dir()}, {}));
    // No GPU here: the player starts locally, so no cloud takes this machine's Standard tier.
    asr::cloud::RouteSettings settings;
    settings.start_preference = asr::cloud::StartPreference::Local;
    asr::cloud::set_route_settings(settings);
    model_select::publish_choice(model_select::ModelChoice{}, false);
  }
  void TearDown() override {
    model_select::publish_choice(model_select::ModelChoice{}, false);
    asr::cloud::set_route_settings({});
    loader::set_runtime_factory(std::nullopt);
    loader::set_llama_runtime_dir(std::nullopt);
    model_select::set_storage_dirs(std::nullopt);
  }

  static const std::vector<float>& utterance() { return test::good_game_speech(); }

  testing::TempDir dir_ = testing::TempDir::create("kavrel-qwen-load-").value();
};

// Two sessions ask for the decoder at the same moment: both are answered with success, one load
// runs (the other finds the switch flag taken), one backend is published and it decodes speech.
TEST_F(QwenLoadTest, TwoTierLoadsAtOnceBuildOneBackend) {
  QwenRuntimeState runtime;
  const std::uint64_t generation = runtime.generation();
  testing::CapturedLog log(log::Level::info);
  std::barrier both(2);
  std::array<std::optional<std::expected<void, QwenError>>, 2> answers;
  std::vector<std::thread> sessions;
  for (std::size_t i = 0; i < 2; ++i) {
    sessions.emplace_back([&, i] {
      both.arrive_and_wait();
      answers[i] = loader::load_for_tier(runtime, "Ashe,Zed", generation);
    });
  }
  for (auto& t : sessions) t.join();
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->has_value()) << answer->error().fmt();
  }
  EXPECT_EQ(lines_with(log, "[ASR] Loading Qwen3-ASR from "), 1u);
  EXPECT_EQ(lines_with(log, "[ASR] Qwen3-ASR ready on llama.cpp/Vulkan in "), 1u);
  EXPECT_FALSE(runtime.swap_in_progress.load());
  EXPECT_EQ(runtime.backend_model_id(), std::optional<std::string>("qwen3-asr-vulkan"));
  EXPECT_EQ(runtime.biasing_text(), "Ashe,Zed");
  EXPECT_TRUE(runtime.cpu_decoder.load()) << "the decoder runs on the processor here";

  // A third request finds the backend published and loads nothing.
  EXPECT_TRUE(loader::load_for_tier(runtime, "Ashe,Zed", generation).has_value());
  EXPECT_EQ(lines_with(log, "[ASR] Loading Qwen3-ASR from "), 1u);

  auto backend = runtime.pin_backend(1, true);
  ASSERT_NE(backend, nullptr);
  auto out = backend->decode(utterance(), 16000, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_EQ(out->text, test::qwen3_decoder().transcript);
  EXPECT_EQ(out->language, std::optional<std::string>("en"));
}

// A load that a teardown superseded builds and warms nothing and publishes nothing; the backend a
// later load published stays.
TEST_F(QwenLoadTest, ASupersededLoadPublishesNothing) {
  QwenRuntimeState runtime;
  const std::uint64_t stale = runtime.generation();
  runtime.bump_generation();
  testing::CapturedLog log(log::Level::info);
  EXPECT_TRUE(loader::load_qwen(runtime, "", stale, nullptr, true, false).has_value());
  EXPECT_FALSE(runtime.has_backend());
  EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR load finished after a teardown; discarding it"));

  ASSERT_TRUE(loader::load_qwen(runtime, "", runtime.generation(), nullptr, true, false).has_value());
  const auto published = runtime.backend();
  ASSERT_NE(published, nullptr);
  EXPECT_TRUE(loader::load_qwen(runtime, "", stale, nullptr, true, false).has_value());
  EXPECT_EQ(runtime.backend(), published);
}

// The 1.7B model selected without its slots: a current load demotes the selection and the 0.6B
// model loads in the same call; a superseded one answers that the model is not on disk.
TEST_F(QwenLoadTest, TheLargeModelWithoutItsSlotsFallsBackToTheStandardModel) {
  QwenRuntimeState runtime;
  {
    model_select::select_model(QWEN3_ASR_1_7B, model_select::LargeNotChosen::None, model_select::AsrRoute::Local,
                               false);
    const std::uint64_t stale = runtime.generation();
    runtime.bump_generation();
    auto refused = loader::load_qwen(runtime, "", stale, nullptr, true, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), QwenError::not_ready("the large model is not on disk"));
    EXPECT_TRUE(is_large(model_select::current_model())) << "a superseded load leaves the selection";
  }
  testing::CapturedLog log(log::Level::info);
  ASSERT_TRUE(loader::load_qwen(runtime, "", runtime.generation(), nullptr, true, false).has_value());
  EXPECT_TRUE(log.contains("[ASR-MODE] qwen3-asr-1.7b not used this start (assets: files not on disk); the session "
                           "runs qwen3-asr-0.6b"));
  EXPECT_FALSE(is_large(model_select::current_model()));
  EXPECT_EQ(model_select::current_choice().reason, model_select::LargeNotChosen::Assets);
  EXPECT_EQ(runtime.backend_model_id(), std::optional<std::string>("qwen3-asr-vulkan"));
}

// The 1.7B model installed, but the llama.cpp folder has no multimodal library for its projector:
// the load names the large model's files, fails, demotes the selection with the error and the
// 0.6B model serves from the same call.
TEST_F(QwenLoadTest, ALargeModelThatCannotBuildIsDemotedWithItsError) {
  const fs::path large_encoder = dir_.path() / "content/speech/large/encoder";
  const fs::path large_decoder = dir_.path() / "content/speech/large/decoder";
  for (const char* f : {"mmproj.gguf", "vocab.gguf", "qwen-encoder.json"}) {
    fs::create_directories(large_encoder);
    std::ofstream(large_encoder / f) << "x";
  }
  fs::create_directories(large_encoder / "tokenizer");
  fs::copy_file(test::qwen3_decoder().tokenizer, large_encoder / "tokenizer/tokenizer.json");
  fs::create_directories(large_decoder);
  fs::copy_file(test::qwen3_decoder().wide_gguf, large_decoder / "decoder.gguf");
  std::ofstream(large_decoder / "qwen-decoder.json") << "x";
  ASSERT_TRUE(model_select::large_decoder_installed());
  model_select::select_model(QWEN3_ASR_1_7B, model_select::LargeNotChosen::None, model_select::AsrRoute::Local,
                             false);

  QwenRuntimeState runtime;
  testing::CapturedLog log(log::Level::info);
  ASSERT_TRUE(loader::load_qwen(runtime, "", runtime.generation(), nullptr, true, false).has_value());
  EXPECT_TRUE(log.contains("[ASR] Loading qwen3-asr-1.7b from " + large_encoder.string() + " (decoder " +
                           (large_decoder / "decoder.gguf").string() + ")"));
  EXPECT_TRUE(log.contains("[ASR-MODE] qwen3-asr-1.7b not used this start (refused: Qwen3-ASR not ready: the Vulkan "
                           "runtime or the large model's projector is missing); the session runs qwen3-asr-0.6b"));
  EXPECT_TRUE(model_select::preference_state().large_failed) << "the 0.6B model serves for the rest of the run";
  EXPECT_EQ(model_select::current_choice().reason, model_select::LargeNotChosen::Refused);
  EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR ready on llama.cpp/Vulkan in "));
  EXPECT_EQ(runtime.backend_model_id(), std::optional<std::string>("qwen3-asr-vulkan"));
}

// An encoder of the large model's width lent to a standard load is not used: the backend builds
// its own and decodes.
TEST_F(QwenLoadTest, AWideRetainedEncoderIsNotUsedByTheStandardModel) {
  struct WideEncoder final : SharedEncoder {
    std::atomic<int> encodes{0};
    std::expected<EncodedAudio, QwenError> encode(std::span<const float>) override {
      ++encodes;
      return std::unexpected(QwenError::runtime("not this one"));
    }
    bool is_onnx() const override { return true; }
    std::uint32_t width() const override { return 2048; }
  };
  auto wide = std::make_shared<WideEncoder>();
  QwenRuntimeState runtime;
  ASSERT_TRUE(loader::load_qwen(runtime, "", runtime.generation(), wide, false, false).has_value());
  auto backend = runtime.backend();
  ASSERT_NE(backend, nullptr);
  auto out = backend->decode(utterance(), 16000, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_EQ(out->text, test::qwen3_decoder().transcript);
  EXPECT_EQ(wide->encodes.load(), 0);
  EXPECT_EQ(wide.use_count(), 1) << "the load kept no reference to it";
}

}  // namespace
}  // namespace kavrel::asr::qwen
