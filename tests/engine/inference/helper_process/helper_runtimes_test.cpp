// The helper modes over the real runtimes, copied into a private install
// folder: the CPU branches of this machine run for real.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/asr/qwen/validation_stages.h"
#include "engine/asr/recognizers/golden_recognizers.h"
#include "tests/engine/inference/helper_process/helper_fixture.h"
#include "tests/support/models/test_models.h"

namespace kavrel::inference::helper_process {
namespace {

namespace fs = std::filesystem;
using test::HelperFixture;
using test::kToken;

// Looks at the top level of the source folder only and takes names that end in ".so", so
// "libx.so.1" is left out. The prefixes of one call must not overlap: a name matching two would be
// copied twice, and copy_file throws when the target exists.
void copy_matching(const fs::path& from, const fs::path& to, const std::vector<std::string>& prefixes) {
  for (const auto& entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename().string();
    for (const auto& p : prefixes) {
      if (name.starts_with(p) && name.ends_with(".so")) fs::copy_file(entry.path(), to / name);
    }
  }
}

TEST(HelperRuntimes, RuntimeKindLoadsTheLlamaRuntimeFromTheInstallFolderAndCountsDevices) {
  HelperFixture f;
  copy_matching(::kavrel::test::deps_path("llama-linux-x64/bins/linux-x64"), f.install_runtime,
                {"libllama.v", "libggml"});
  // Replaces the scripted stages of other tests with the real ones, confined to the roots of this
  // fixture.
  f.context.vulkan = system_vulkan_stages(allowed_roots(f.context.roots), std::nullopt);
  const std::vector<std::string> args = {"kavrel-client", "--vulkan-validate", kToken,
                                         "runtime", f.install_runtime.string(), "", "", "", "cpu", "q8", "cpu"};
  EXPECT_EQ(helper_main(args, f.context), 0);
  EXPECT_EQ(f.err.str(), "");
  const std::string out = f.out.str();
  // rfind with position 0 is a starts-with test. The expected text ends just before the
  // milliseconds because that number changes from run to run.
  EXPECT_EQ(out.rfind("stage runtime-load\nstage device-enum\nstage teardown\n{\"ok\":true,\"error\":null,\"ms\":", 0),
            0U)
      << out;
}

TEST(HelperRuntimes, RuntimeCopiedIntoTheDataFolderWithoutItsSealIsNotOpened) {
  HelperFixture f;
  // The data folder's runtime directory is one the engine accepts, so the path check lets the call
  // through and the refusal comes from the load stage itself.
  const fs::path copy = f.data / "runtime";
  copy_matching(::kavrel::test::deps_path("llama-linux-x64/bins/linux-x64"), copy, {"libllama.v", "libggml"});
  f.context.vulkan = system_vulkan_stages(allowed_roots(f.context.roots), std::nullopt);
  const std::vector<std::string> args = {"kavrel-client", "--vulkan-validate", kToken,
                                         "runtime", copy.string(), "", "", "", "cpu", "q8", "cpu"};
  // A failed stage does not change the exit code. The caller has to read "ok" in the result line
  // to learn the outcome.
  EXPECT_EQ(helper_main(args, f.context), 0);
  const std::string out = f.out.str();
  EXPECT_EQ(out.rfind("stage runtime-load\nstage teardown\n", 0), 0U) << out;
  // The result is a flat object on the last line, so the last opening brace marks where it starts,
  // after the stage lines.
  const auto result = nlohmann::json::parse(out.substr(out.rfind('{')));
  EXPECT_EQ(result["ok"], false);
  const std::string error = result["error"];
  EXPECT_TRUE(error.starts_with("llama.cpp runtime not found: " + copy.string())) << error;
  EXPECT_NE(error.find("no integrity seal"), std::string::npos) << error;
}

TEST(HelperRuntimes, EncoderKindReportsAnEmptyModelFolderInItsResult) {
  HelperFixture f;
  f.context.vulkan = asr::qwen::system_validation_stages(f.context.roots, std::nullopt);
  // The fixture creates this folder and leaves it empty. Both it and the absent d.gguf lie under
  // the content root, so they pass the path check and the load stage is what reports the missing
  // encoder.
  const std::string model = (f.content / "asr" / "model").string();
  const std::vector<std::string> args = {"kavrel-client", "--vulkan-validate", kToken, "encoder",
                                         f.install_runtime.string(), model, model + "/d.gguf", "", "cpu", "q8", "cpu"};
  EXPECT_EQ(helper_main(args, f.context), 0);
  const std::string out = f.out.str();
  const auto result = nlohmann::json::parse(out.substr(out.rfind('{')));
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], "Qwen3-ASR not ready: no Qwen3-ASR encoder on disk");
  // Teardown is announced even though loading failed, and the warm-up stage is never reached.
  EXPECT_EQ(out.rfind("stage encoder-load\nstage teardown\n", 0), 0U) << out;
}

TEST(HelperRuntimes, GoldenModeDecodesSpeechWithTheInstalledSherpaOnnx) {
  HelperFixture f;
  copy_matching(::kavrel::test::deps_path("sherpa-onnx-linux-x64"), f.install_runtime,
                {"libsherpa-onnx-c-api", "libonnxruntime"});
  // The models are copied below the data folder because model files are accepted only under the
  // engine's own roots, not where the test models are kept.
  const fs::path models = f.content / "asr" / "golden";
  fs::create_directories(models);
  for (const char* file : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}) {
    fs::copy_file(::kavrel::test::test_model_dir("offline_transducer") / file, models / file);
  }
  auto wav = ::kavrel::test::write_speech_wav("the quick brown fox jumps over the lazy dog", f.tmp.path());
  ASSERT_TRUE(wav) << wav.error();
  f.context.golden = asr::system_golden_recognizers(f.context.roots, std::nullopt);
  const std::vector<std::string> args = {"kavrel-client",
                                         "--gpu-golden-validate",
                                         kToken,
                                         "offline",
                                         (models / "encoder.int8.onnx").string(),
                                         (models / "decoder.int8.onnx").string(),
                                         (models / "joiner.int8.onnx").string(),
                                         (models / "tokens.txt").string(),
                                         wav->string()};
  EXPECT_EQ(helper_main(args, f.context), 0) << f.err.str();
  // Unlike the Vulkan mode, this one prints no stage lines, so the whole output parses as one JSON
  // object.
  const auto result = nlohmann::json::parse(f.out.str());
  // Asks only for some text: the exact words depend on the model and the speech file, and this
  // test is about the library loading and decoding.
  EXPECT_FALSE(result["text"].get<std::string>().empty());
  EXPECT_EQ(result["delta_vram_mib"], 0);
}

TEST(HelperRuntimes, GoldenModeLoadsSherpaOnnxOnlyFromTheInstallFolder) {
  HelperFixture f;  // an install folder without sherpa-onnx: the loader's own search is not used
  auto recognizers = asr::system_golden_recognizers(f.context.roots, std::nullopt);
  // An empty model is enough, because building has to fail at the library before any model file
  // matters.
  auto built = recognizers->build(GoldenKind::offline, GoldenModel{});
  ASSERT_FALSE(built);
  // The error names the install folder, which shows where the library was looked for.
  EXPECT_NE(built.error().find(f.install_runtime.string()), std::string::npos) << built.error();
}

}  // namespace
}  // namespace kavrel::inference::helper_process
