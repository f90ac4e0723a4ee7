// The Vulkan validation mode over the local Qwen3-ASR backend, run in-process the way the helper
// process runs it: the real llama.cpp runtime on the processor with the generated decoder and ONNX
// encoder, and the GPU road through the runtime seam.

#include "engine/asr/qwen/validation_stages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/asr/qwen/slots.h"
#include "tests/engine/asr/qwen/hooked_runtime.h"
#include "tests/engine/inference/helper_process/helper_fixture.h"
#include "tests/support/models/qwen3_decoder.h"
#include "tests/support/models/test_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::asr::qwen {
namespace {

namespace fs = std::filesystem;
namespace hp = inference::helper_process;
using hp::test::HelperFixture;

// A helper context whose install runtime folder is the bootstrap's llama.cpp folder, with a model
// folder in the data folder's content: the decoder, its tokenizer and the chosen ONNX encoder pair,
// copied (a link would point out of the trusted roots, and the mode refuses it).
struct ValidationFixture : HelperFixture {
  // The base class is constructed first, so `content` already has its value when this initializer
  // joins onto it.
  fs::path model = content / "asr" / "qwen3-asr-0_6b";

  // The runtime folder has to be in `context.roots` before use() or a test derives stages from
  // those roots, and it must be the same folder that command() passes as an argument.
  explicit ValidationFixture(const std::string& encoder_variant = "") {
    context.roots.install_runtime_dir = kavrel::test::llama_runtime_dir();
    kavrel::test::lay_out_small_qwen_model(model, kavrel::test::Placement::copy, encoder_variant);
  }

  // The list is positional. A device of "gpu" changes the last entry alone, and the "cpu" ahead of
  // the precision stays. The device comes last so that a test can append a model set with
  // push_back.
  std::vector<std::string> command(const std::string& kind, const std::string& device = "cpu",
                                   const std::string& precision = "q8") const {
    return {"kavrel-client",
            std::string(hp::kVulkanValidateMode),
            hp::test::kToken,
            kind,
            kavrel::test::llama_runtime_dir().string(),
            model.string(),
            (model / "decoder.gguf").string(),
            "",
            "cpu",
            precision,
            device};
  }

  // If the helper prints no line besides stage lines, `result` stays a JSON null, which is why the
  // tests assert is_object() before reading its keys.
  struct Outcome {
    std::optional<std::int32_t> code;
    std::vector<std::string> stages;
    nlohmann::json result;
  };
  // Parsing starts after helper_main has returned, over everything in `out`. Because str() does
  // not consume the stream, a second run on the same fixture would report the first run's stages
  // again, so each case builds its own fixture.
  Outcome run(const std::vector<std::string>& args) {
    Outcome o;
    o.code = hp::helper_main(args, context);
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("stage ")) {
        // The prefix "stage " is six characters long, so "stage warm-short" is kept as
        // "warm-short", in the order printed.
        o.stages.push_back(line.substr(6));
      } else {
        // With exceptions turned off, a malformed line gives a discarded value that fails
        // is_object() instead of throwing out of the test. When several such lines appear, the
        // last one wins.
        o.result = nlohmann::json::parse(line, nullptr, false);
      }
    }
    return o;
  }

  // Call this before run(), since helper_main works from the context it is handed. The system
  // stages still receive the allowed roots; the factory changes just where the decoder's runtime
  // comes from.
  void use(DecoderRuntimeFactory runtimes) {
    context.vulkan = validation_stages(hp::system_vulkan_stages(hp::allowed_roots(context.roots), std::nullopt),
                                       std::move(runtimes));
  }
};

class ValidationStagesTest : public ::testing::Test {
 protected:
  void SetUp() override { kavrel::test::use_bundled_onnxruntime(false); }
};

TEST_F(ValidationStagesTest, TheHelpersOwnStagesLoadWarmAndTearDownTheBackendOnTheProcessor) {
  const struct {
    const char* kind;
    std::vector<std::string> stages;
  } cases[] = {
      {"decoder", {"decoder-load", "warm-short", "warm-long", "teardown"}},
      {"encoder", {"encoder-load", "encoder-warm", "teardown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ValidationFixture f;
    f.context.vulkan = system_validation_stages(f.context.roots, std::nullopt);
    const auto o = f.run(f.command(c.kind));
    EXPECT_EQ(o.code, std::optional<std::int32_t>(0)) << f.err.str();
    EXPECT_EQ(f.err.str(), "");
    // The vectors are compared whole, so a missing, repeated or reordered stage fails the case.
    // The encoder has one warm-up where the decoder has a short and a long one.
    EXPECT_EQ(o.stages, c.stages);
    ASSERT_TRUE(o.result.is_object()) << f.out.str();
    EXPECT_EQ(o.result["ok"], true) << o.result.dump();
    EXPECT_TRUE(o.result["error"].is_null());
  }
}

// A model that cannot load or run is a finding and not a helper failure: the exit code stays 0 and
// the refusal travels in the JSON line. The teardown stage is expected even when the load itself
// failed.
TEST_F(ValidationStagesTest, AFailingStageEndsTheRunWithTheBackendsTextAndExitCodeZero) {
  struct Case {
    const char* name;
    std::string encoder_variant;
    std::vector<std::string> args_change;  // kind, device, model set (empty: unchanged)
    std::vector<std::string> stages;
    std::string error;
  };
  const std::string bin = kavrel::test::llama_runtime_dir().string();
  // The stage list shows when a fault becomes visible. The decoder's width is known at load, so
  // 1024 against 2048 stops there. An encoder's width shows once it runs, so "wrong_width" passes
  // the load and ends at the first warm-up, and warm-long never starts.
  const Case cases[] = {
      {"a GPU asked for where none registers", "", {"decoder", "gpu", ""}, {"decoder-load", "teardown"},
       "Qwen3-ASR not ready: no Vulkan device registered from " + bin + " (ggml-vulkan did not load)"},
      {"the large model set with the standard decoder", "", {"decoder", "cpu", "qwen3-asr-1.7b"},
       {"decoder-load", "teardown"}, "Qwen3-ASR runtime error: decoder n_embd is 1024, but qwen3-asr-1.7b is 2048 wide"},
      {"an encoder of the wrong width", "wrong_width", {"encoder", "cpu", ""}, {"encoder-load", "encoder-warm", "teardown"},
       "Qwen3-ASR runtime error: encoder emitted "},
      {"a decoder whose encoder has the wrong width", "wrong_width", {"decoder", "cpu", ""},
       {"decoder-load", "warm-short", "teardown"}, "Qwen3-ASR runtime error: encoder emitted "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValidationFixture f(c.encoder_variant);
    f.context.vulkan = system_validation_stages(f.context.roots, std::nullopt);
    auto args = f.command(c.args_change[0], c.args_change[1]);
    // The model set follows the device, at the end of the list. When unchanged it is left out
    // altogether, not passed as an empty argument.
    if (!c.args_change[2].empty()) args.push_back(c.args_change[2]);
    const auto o = f.run(args);
    EXPECT_EQ(o.code, std::optional<std::int32_t>(0));
    EXPECT_EQ(o.stages, c.stages);
    ASSERT_TRUE(o.result.is_object()) << f.out.str();
    EXPECT_EQ(o.result["ok"], false);
    // This has to be fatal, because get<std::string>() on the next line throws for any other JSON
    // type.
    ASSERT_TRUE(o.result["error"].is_string());
    EXPECT_TRUE(o.result["error"].get<std::string>().starts_with(c.error)) << o.result["error"];
  }

  // Nothing of the encoder on disk.
  ValidationFixture empty;
  // The decoder and tokenizer stay in place, so the refusal can come from nothing but the absent
  // ONNX pair.
  for (const char* file : {"conv_frontend.onnx", "encoder.onnx"}) fs::remove(empty.model / file);
  empty.context.vulkan = system_validation_stages(empty.context.roots, std::nullopt);
  const auto o = empty.run(empty.command("encoder"));
  EXPECT_EQ(o.stages, (std::vector<std::string>{"encoder-load", "teardown"}));
  EXPECT_EQ(o.result["error"], "Qwen3-ASR not ready: no Qwen3-ASR encoder on disk");
}

TEST_F(ValidationStagesTest, GpuRoadThroughTheRuntimeSeam) {
  const struct {
    const char* precision;
    bool quantized_kv;
  } cases[] = {{"q8", true}, {"f16", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.precision);
    ValidationFixture f;
    qwen_test::DecoderHooks hooks;
    // Without this flag the load would end with "no Vulkan device registered", as the "gpu" case
    // of the previous test does.
    hooks.report_gpu = true;
    f.use(qwen_test::hooked_runtimes(hooks));
    const auto o = f.run(f.command("decoder", "gpu", c.precision));
    EXPECT_EQ(o.code, std::optional<std::int32_t>(0));
    EXPECT_EQ(o.stages, (std::vector<std::string>{"decoder-load", "warm-short", "warm-long", "teardown"}));
    EXPECT_EQ(o.result["ok"], true) << o.result.dump();
    ASSERT_TRUE(hooks.last_load.has_value());
    // The stage list is identical on the processor, so the recorded load request is what proves
    // that the "gpu" argument reached the runtime. In the same way "q8" must arrive as a quantized
    // KV cache and "f16" as an unquantized one.
    EXPECT_EQ(hooks.last_load->n_gpu_layers, 99);
    EXPECT_FALSE(hooks.last_load->set_threads);
    EXPECT_EQ(hooks.last_load->n_ctx, 640U);
    EXPECT_EQ(hooks.last_load->quantized_kv, c.quantized_kv);
    EXPECT_GT(hooks.token_steps.load(), 0) << "the warm-ups decoded tokens";
  }
}

TEST(ValidationBackendConfig, TheArgumentsBecomeTheBackendConfiguration) {
  hp::QwenBackendConfig args;
  args.runtime_dir = "/opt/kavrel/llama";
  args.model_dir = "/data/model";
  args.gguf = "/data/decoder/decoder.gguf";
  args.mmproj = "/data/model/mmproj.gguf";
  args.provider = "vulkan";
  args.quantized = false;
  args.force_cpu = true;
  args.model_set = "qwen3-asr-1.7b";
  // Nothing is opened here, so the paths need not exist. `spec` is compared by address: the
  // configuration points at one of the shared model descriptions. No argument sets n_ctx or
  // max_new_tokens, so those two checks pin the values used without one.
  VulkanBackendConfig config = validation_backend_config(args);
  EXPECT_EQ(config.runtime_dir, fs::path("/opt/kavrel/llama"));
  EXPECT_EQ(config.model_dir, fs::path("/data/model"));
  EXPECT_EQ(config.decoder_path, fs::path("/data/decoder/decoder.gguf"));
  EXPECT_EQ(config.mmproj_path, fs::path("/data/model/mmproj.gguf"));
  EXPECT_EQ(config.provider, "vulkan");
  EXPECT_FALSE(config.quantized_kv);
  EXPECT_TRUE(config.cpu_only);
  EXPECT_EQ(config.spec, &QWEN3_ASR_1_7B);
  EXPECT_EQ(config.n_ctx, 640U);
  EXPECT_EQ(config.max_new_tokens, 128U);

  // Without a projector the backend has none (not the model folder's mmproj.gguf); any other model
  // set is the standard one.
  args.mmproj.clear();
  args.model_set = "qwen3-asr-2b";
  config = validation_backend_config(args);
  EXPECT_TRUE(config.mmproj_path.empty());
  EXPECT_EQ(config.spec, &QWEN3_ASR_0_6B);
}

}  // namespace
}  // namespace kavrel::asr::qwen
