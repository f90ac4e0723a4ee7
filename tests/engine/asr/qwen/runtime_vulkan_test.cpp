// The runtime state and the warm-up around the real llama.cpp backend (on the
// processor) with the generated decoder and ONNX encoder: a load warmed up and
// published, a stream's decode accounted, and the hand-over warm-up of a second
// backend that borrows the first encoder through the hand-over wrapper.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "engine/asr/qwen/handover.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/qwen/vulkan_backend.h"
#include "engine/asr/qwen/warmup.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/qwen3_decoder.h"
#include "tests/support/models/test_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::asr::qwen {
namespace {

namespace fs = std::filesystem;

// Counts the encodes that reach the encoder it wraps.
struct CountedEncoder final : SharedEncoder {
  explicit CountedEncoder(std::shared_ptr<SharedEncoder> e) : inner(std::move(e)) {}
  std::expected<EncodedAudio, QwenError> encode(std::span<const float> samples) override {
    ++calls;
    return inner->encode(samples);
  }
  bool is_onnx() const override { return inner->is_onnx(); }
  std::uint32_t width() const override { return inner->width(); }
  std::shared_ptr<SharedEncoder> inner;
  std::atomic<int> calls{0};
};

TEST(RuntimeStateVulkanBackend, WarmedPublishedDecodedAndHandedOver) {
  test::use_bundled_onnxruntime(false);
  auto dir = kavrel::testing::TempDir::create("kavrel-qwen-state-");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  const fs::path model = dir->path() / "model";
  test::lay_out_small_qwen_model(model, test::Placement::link);
  VulkanBackendConfig config(model, test::llama_runtime_dir());
  config.cpu_only = true;
  config.provider = "cpu";
  const auto runtimes = llama_runtime_factory({test::llama_runtime_dir()}, {});
  auto speech = test::synthesize_speech("good game", dir->path());
  ASSERT_TRUE(speech.has_value()) << speech.error();

  // A load: warm-up outside hand-over mode (not fully accelerated: the short signal), publication.
  QwenRuntimeState state;
  state.reset_stats();
  auto built = VulkanBackend::build(config, nullptr, runtimes);
  ASSERT_TRUE(built.has_value()) << built.error().fmt();
  std::shared_ptr<QwenBackend> local = *built;
  const auto generation = state.generation();
  ASSERT_TRUE(loader::warm_up_and_check(state, generation, *local, false, true, nullptr).has_value());
  ASSERT_TRUE(state.warmup().has_value());
  ASSERT_TRUE(state.warmup()->stages.has_value()) << "the real decode reports its stage times";
  ASSERT_TRUE(state.publish_loaded(generation, local));
  EXPECT_EQ(state.backend_model_id(), "qwen3-asr-vulkan");

  // A stream's final decode, as the stream decoder accounts it.
  auto pinned = state.pin_backend(0, true);
  ASSERT_EQ(pinned, local);
  const DecodeStart start = state.begin_decode();
  EXPECT_TRUE(start.first);
  auto out = pinned->decode(*speech, 16000, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_EQ(out->text, test::qwen3_decoder().transcript);
  EXPECT_FALSE(state.record_decode(start, DecodeTimings{out->total_ms, out->stages}, true, speech->size() / 16));
  const auto line = state.stats_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("n=1 p50=", 0), 0U) << *line;
  EXPECT_NE(line->find(" warm="), std::string::npos) << *line;
  EXPECT_NE(line->find(",first,fin,w"), std::string::npos) << *line;

  // The hand-over: a new backend on the encoder the cloud route kept running, warmed through the
  // ladder with the wrapper templating every clip after the first.
  auto retained = vulkan_backend::cloud_only_encoder(config, runtimes);
  ASSERT_TRUE(retained.has_value()) << retained.error().fmt();
  auto counted = std::make_shared<CountedEncoder>(*retained);
  auto wrapper = std::make_shared<HandoverEncoder>(counted);
  auto next = VulkanBackend::build(config, wrapper, runtimes);
  ASSERT_TRUE(next.has_value()) << next.error().fmt();
  auto ready = loader::warm_up_and_check(state, state.generation(), **next, true, true, wrapper.get());
  // On a busy machine the readiness check's prefill can cross the slow-state line: that refusal is
  // the check doing its job, and the encoder was reached the same way.
  if (!ready) {
    EXPECT_NE(ready.error().fmt().find("check decode in the slow state"), std::string::npos) << ready.error().fmt();
  }
  EXPECT_EQ(counted->calls.load(), 2) << "the ladder's first clip and the readiness check reach the encoder";
  EXPECT_FALSE(wrapper->warming());
}

}  // namespace
}  // namespace kavrel::asr::qwen
