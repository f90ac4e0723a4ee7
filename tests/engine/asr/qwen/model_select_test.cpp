#include "engine/asr/qwen/model_select.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/bias_terms.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::asr::qwen {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(QwenLanguages, CoreAndExtendedSets) {
  EXPECT_TRUE(language_supported("EN-us"));
  EXPECT_FALSE(language_supported_extended("en"));
  EXPECT_TRUE(language_supported_extended(" yue_HK"));
  EXPECT_TRUE(language_supported("pt-BR"));
  EXPECT_FALSE(language_supported("nl"));
  EXPECT_FALSE(language_supported("-fr"));
}

class ModelSelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_select::set_storage_dirs(storage::storage_dirs(dir_.path()));
  }
  void TearDown() override {
    model_select::set_storage_dirs(std::nullopt);
    loader::set_backend_loader(nullptr);
    loader::set_llama_runtime_dir(std::nullopt);
  }
  fs::path content() const { return dir_.path() / "content"; }
  testing::TempDir dir_ = testing::TempDir::create().value();
};

TEST_F(ModelSelectTest, SlotChecksReadTheRoleFolders) {
  EXPECT_FALSE(model_select::small_decoder_installed());
  EXPECT_FALSE(model_select::large_decoder_files().has_value());
  const auto small_dec = content() / "speech/standard/decoder";
  write_file(small_dec / "decoder.gguf");
  EXPECT_FALSE(model_select::small_decoder_installed()) << "a slot without its manifest is not installed";
  write_file(small_dec / "slot.json", "{}");
  EXPECT_TRUE(model_select::small_decoder_installed());

  const auto large_enc = content() / "speech/large/encoder";
  for (const char* f : {"mmproj.gguf", "vocab.gguf", "tokenizer/tokenizer.json", "qwen-encoder.json"})
    write_file(large_enc / f);
  EXPECT_EQ(model_select::large_decoder_files(), std::optional<bool>(false));
  EXPECT_TRUE(model_select::large_encoder_installed());
  write_file(content() / "speech/large/decoder/decoder.gguf");
  write_file(content() / "speech/large/decoder/qwen-decoder.json");
  EXPECT_TRUE(model_select::large_decoder_installed());
  // An empty file does not count.
  write_file(large_enc / "vocab.gguf", "");
  EXPECT_FALSE(model_select::large_decoder_files().has_value());
  EXPECT_FALSE(model_select::large_encoder_installed());
}

TEST_F(ModelSelectTest, PublishingLogsAChangeOnce) {
  testing::CapturedLog log(log::Level::info);
  model_select::ModelChoice large{&QWEN3_ASR_1_7B, model_select::LargeNotChosen::None, model_select::AsrRoute::Split};
  EXPECT_TRUE(model_select::publish_choice(large, true));
  EXPECT_TRUE(model_select::choice_pinned());
  EXPECT_FALSE(model_select::publish_choice(large, false));
  EXPECT_FALSE(model_select::choice_pinned());
  model_select::ModelChoice small{&QWEN3_ASR_0_6B, model_select::LargeNotChosen::VramFree};
  EXPECT_TRUE(model_select::publish_choice(small, false));
  const auto lines = log.snapshot();
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("[ASR-MODE] model:") != l.npos; }), 2);
  EXPECT_TRUE(log.contains("[ASR-MODE] model: qwen3-asr-1.7b (split)"));
  EXPECT_TRUE(log.contains("[ASR-MODE] model: qwen3-asr-0.6b (local); large not chosen: vram_free"));
}

TEST_F(ModelSelectTest, RuntimePresenceAndTheStandardVerdict) {
  const auto rt = dir_.path() / "runtime/llama";
  loader::set_llama_runtime_dir(rt);
  EXPECT_EQ(model_select::standard_verdict(), std::optional<std::string>("no_runtime"));
  EXPECT_FALSE(loader::llama_runtime_present());
  write_file(rt / "libllama.so");
  EXPECT_TRUE(loader::llama_runtime_present());
  EXPECT_FALSE(model_select::standard_verdict().has_value());
}

TEST_F(ModelSelectTest, LoadForTierChecksGenerationSwitchAndCloudAssistFirst) {
  QwenRuntimeState runtime;
  const auto gen = runtime.generation();
  cloud::RouteSettings settings;
  cloud::set_route_settings(settings);
  cloud::availability::set_gpu_probe(cloud::availability::GpuProbe{});  // no GPU: cloud assist applies
  {
    testing::CapturedLog log(log::Level::info);
    EXPECT_TRUE(loader::load_for_tier(runtime, "", gen).has_value());
    EXPECT_TRUE(log.contains("[ASR] no cloud serves this hardware's Standard tier; nothing local loads"));
    EXPECT_FALSE(runtime.swap_in_progress.load()) << "released on every early return";
    EXPECT_FALSE(runtime.has_backend());
  }
  EXPECT_TRUE(loader::load_for_tier(runtime, "", gen + 1).has_value()) << "a superseded load does nothing";
  runtime.swap_in_progress = true;
  EXPECT_TRUE(loader::load_for_tier(runtime, "", gen).has_value()) << "another switch is running";
  EXPECT_TRUE(runtime.swap_in_progress.load()) << "the other switch's flag is left alone";
  runtime.swap_in_progress = false;

  // Starting locally, with nothing on disk: the sherpa-onnx fallback refuses and its error comes back.
  settings.start_preference = cloud::StartPreference::Local;
  cloud::set_route_settings(settings);
  {
    testing::CapturedLog log(log::Level::info);
    auto failed = loader::load_for_tier(runtime, "", gen);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR unavailable: ")) << failed.error().fmt();
    EXPECT_FALSE(runtime.swap_in_progress.load());
  }

  struct Backend : QwenBackend {
    std::string engine_id() const override { return "qwen3-asr-vulkan"; }
    std::string model_id() const override { return "qwen3-asr-0.6b"; }
  };
  std::string seen_bias;
  loader::set_backend_loader([&](QwenRuntimeState& r, std::string_view bias) -> std::optional<std::string> {
    seen_bias = std::string(bias);
    r.publish_backend(std::make_shared<Backend>());
    return std::nullopt;
  });
  EXPECT_TRUE(loader::load_for_tier(runtime, "Ashe,Zed", gen).has_value());
  EXPECT_EQ(seen_bias, "Ashe,Zed");
  EXPECT_EQ(runtime.biasing_text(), "Ashe,Zed");
  EXPECT_EQ(runtime.backend_model_id(), std::optional<std::string>("qwen3-asr-vulkan"));
  seen_bias.clear();
  EXPECT_TRUE(loader::load_for_tier(runtime, "other", gen).has_value());
  EXPECT_TRUE(seen_bias.empty()) << "a published backend needs no load";
  runtime.publish_backend(nullptr);
  EXPECT_EQ(runtime.generation(), gen + 1) << "publishing none discards loads in progress";
  cloud::set_route_settings({});
  cloud::availability::set_gpu_probe(std::nullopt);
}

}  // namespace
}  // namespace kavrel::asr::qwen
