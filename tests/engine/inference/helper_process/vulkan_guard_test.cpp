/*
 * Exercises the Vulkan validation mode and the two records kept around it. The first tests call
 * vulkan_validate through the validate helper, with scripted stages, and compare exit code,
 * output, stage order and backend configuration. Exit code 2 means the arguments were refused
 * before any stage; a stage that fails still exits with 0 and reports its error in the JSON result
 * line. Later tests cover the warm-up noise, the real runtime stage, the verdict summary and the
 * in-flight marker file.
 */
#include "engine/inference/helper_process/vulkan_guard.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs/read_file.h"
#include "tests/engine/inference/helper_process/helper_fixture.h"
#include "tests/engine/inference/helper_process/scripted_stages.h"

namespace kavrel::inference::helper_process {
namespace {

namespace fs = std::filesystem;
using test::HelperFixture;
using test::ScriptedStages;

// Holds what one run left behind. The stages are shared with the context, so their log can still
// be read after the call.
struct Run {
  std::int32_t code;
  std::string out, err;
  std::shared_ptr<ScriptedStages> stages;
};

// Calls the mode directly, behind the token check, so args starts with the kind. The returned
// texts are everything the fixture has captured so far: a second run on the same fixture would
// also return the output of the first.
Run validate(HelperFixture& f, std::vector<std::string> args, std::string fail_at = "", bool throws = false) {
  auto stages = std::make_shared<ScriptedStages>();
  stages->fail_at = std::move(fail_at);
  stages->throws = throws;
  f.context.vulkan = stages;
  const auto code = vulkan_validate(args, f.context);
  return {code, f.out.str(), f.err.str(), stages};
}

std::vector<std::string> args_for(const HelperFixture& f, const std::string& kind, std::string model_dir = "") {
  if (model_dir.empty()) model_dir = (f.content / "asr" / "model").string();
  return {kind, f.install_runtime.string(), model_dir, model_dir + "/decoder.gguf", "", "vulkan", "q8", "gpu"};
}

// The stage lines, and the parsed result line (last line).
std::pair<std::vector<std::string>, nlohmann::json> split(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // With exceptions turned off, a broken last line gives a discarded value instead of throwing, so
  // the caller's is_object check can fail with the full output in its message.
  nlohmann::json result = lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines.back(), nullptr, false);
  if (!lines.empty()) lines.pop_back();
  return {lines, result};
}

TEST(VulkanValidate, UsageAndKindErrors) {
  HelperFixture f;
  auto args = args_for(f, "runtime");
  args.pop_back();  // seven arguments
  auto run = validate(f, args);
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err,
            "--vulkan-validate <token> <decoder|encoder|runtime> <bin> <model> <gguf> <mmproj> <provider> <f16|q8> "
            "<cpu|gpu>\n");

  // A new fixture is needed because the usage text of the first run is still in the error stream
  // of f.
  HelperFixture g;
  // Kinds are matched with their exact case. An unknown kind also ends with 2 but prints nothing,
  // unlike a wrong argument count.
  run = validate(g, args_for(g, "Runtime"));
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.stages->calls.empty());
}

TEST(VulkanValidate, RefusesRuntimeFoldersAndModelFilesOutsideTheEnginesFolders) {
  struct Case {
    const char* label;
    std::string kind;
    // Edits the valid arguments of one case and may first create files in that case's own fixture,
    // as the link row does.
    std::function<void(HelperFixture&, std::vector<std::string>&)> change;
    const char* err;  // empty: runs
  };
  const char* runtime_refusal =
      "--vulkan-validate: refused: the runtime directory is not one the engine loads llama.cpp from\n";
  const char* model_refusal = "--vulkan-validate: refused: a model file is outside the engine's directories\n";
  // Each row changes one thing in a command line that would otherwise run. The ".." row would
  // resolve to a file inside the content folder and is refused all the same, while a link to the
  // runtime folder is accepted because it is resolved first.
  const Case cases[] = {
      {"bin outside", "runtime", [](HelperFixture& f, auto& a) { a[1] = (f.tmp.path() / "prefix" / "bin").string(); },
       runtime_refusal},
      {"bin below a runtime folder", "runtime",
       [](HelperFixture& f, auto& a) { a[1] = (f.install_runtime / "x").string(); }, runtime_refusal},
      {"bin as a link to the runtime folder", "runtime",
       [](HelperFixture& f, auto& a) {
         fs::create_directory_symlink(f.install_runtime, f.tmp.path() / "rt-link");
         a[1] = (f.tmp.path() / "rt-link").string();
       },
       ""},
      {"runtime skips model checks", "runtime", [](HelperFixture&, auto& a) { a[2] = a[3] = a[4] = "/etc/passwd"; }, ""},
      {"encoder model outside", "encoder", [](HelperFixture&, auto& a) { a[2] = "/etc"; }, model_refusal},
      {"decoder gguf outside", "decoder", [](HelperFixture&, auto& a) { a[3] = "/tmp/x.gguf"; }, model_refusal},
      {"decoder mmproj with ..", "decoder",
       [](HelperFixture& f, auto& a) { a[4] = (f.content / ".." / "content" / "m.gguf").string(); }, model_refusal},
      {"decoder empty mmproj", "decoder", [](HelperFixture&, auto& a) { a[4] = ""; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HelperFixture f;
    auto args = args_for(f, c.kind);
    c.change(f, args);
    auto run = validate(f, args);
    // Tests the first character, which is the terminating zero for an empty text, so empty means
    // the run must succeed.
    if (*c.err) {
      EXPECT_EQ(run.code, 2);
      EXPECT_EQ(run.err, c.err);
      EXPECT_EQ(run.out, "");
      // The refusal comes before any stage is announced or called, so not even teardown appears.
      EXPECT_TRUE(run.stages->calls.empty());
    } else {
      EXPECT_EQ(run.code, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_FALSE(run.stages->calls.empty());
    }
  }
}

TEST(VulkanValidate, AnnouncesEachStageAndStopsAtTheFirstFailure) {
  struct Case {
    std::string kind, fail_at;
    std::vector<std::string> stage_lines;
    std::vector<std::string> calls;
    // A stage that returns an error passes its text on unchanged, "driver lost". One that throws
    // gets the stage name in front, "encoder-load: driver lost".
    std::optional<std::string> error;
    bool throws = false;
  };
  // A stage line is printed before its call, so the failing stage is the last one named before
  // teardown. With the decoder failing in warm_short, the output shows decoder-load, warm-short
  // and teardown, and warm-long is neither announced nor called.
  const Case cases[] = {
      {"runtime", "", {"stage runtime-load", "stage device-enum", "stage teardown"},
       {"load_runtime", "enumerate_devices", "teardown"}, std::nullopt},
      {"runtime", "load_runtime", {"stage runtime-load", "stage teardown"}, {"load_runtime", "teardown"},
       "driver lost"},
      {"encoder", "", {"stage encoder-load", "stage encoder-warm", "stage teardown"},
       {"load_encoder", "warm_encoder", "teardown"}, std::nullopt},
      {"decoder", "warm_short", {"stage decoder-load", "stage warm-short", "stage teardown"},
       {"build_decoder", "warm_short", "teardown"}, "driver lost"},
      {"decoder", "", {"stage decoder-load", "stage warm-short", "stage warm-long", "stage teardown"},
       {"build_decoder", "warm_short", "warm_long", "teardown"}, std::nullopt},
      // A stage that throws is a failed stage: the result line is still written.
      {"encoder", "load_encoder", {"stage encoder-load", "stage teardown"}, {"load_encoder", "teardown"},
       "encoder-load: driver lost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + "/" + c.fail_at);
    HelperFixture f;
    auto run = validate(f, args_for(f, c.kind), c.fail_at, c.throws);
    // Failed stages exit with 0 too; the code tells only whether the arguments were accepted.
    EXPECT_EQ(run.code, 0);
    auto [stages, result] = split(run.out);
    EXPECT_EQ(stages, c.stage_lines);
    EXPECT_EQ(run.stages->calls, c.calls);
    ASSERT_TRUE(result.is_object()) << run.out;
    EXPECT_EQ(result["ok"], !c.error.has_value());
    EXPECT_EQ(result["error"], c.error ? nlohmann::json(*c.error) : nlohmann::json(nullptr));
    EXPECT_TRUE(result["ms"].is_number_unsigned());
    // Keys in the order ok, error, ms.
    const auto last = run.out.substr(run.out.rfind("{"));
    // Key order is checked on the raw text, because a parsed nlohmann::json object keeps its keys
    // sorted and no longer shows how they were written.
    EXPECT_EQ(last.rfind("{\"ok\":", 0), 0U) << last;
    EXPECT_LT(last.find("\"error\":"), last.find("\"ms\":"));
  }
}

TEST(VulkanValidate, BuildsTheBackendConfigurationFromTheArguments) {
  struct Case {
    std::string precision, device;
    std::optional<std::string> model_set;
    bool quantized, cpu;
    std::string want_set;
  };
  // Values are matched with their exact case. "F16" is not "f16" and gives the quantized model,
  // "CPU" is not "cpu" and leaves the CPU unforced, and the unmatched model set falls back to
  // qwen3-asr-0.6b.
  const Case cases[] = {
      {"f16", "cpu", std::nullopt, false, true, "qwen3-asr-0.6b"},
      {"q8", "gpu", "qwen3-asr-1.7b", true, false, "qwen3-asr-1.7b"},
      {"F16", "CPU", "Qwen3-ASR-1.7B", true, false, "qwen3-asr-0.6b"},
  };
  for (const auto& c : cases) {
    HelperFixture f;
    // The encoder kind is used because it fills in both the configuration and the number of
    // warm-up samples.
    auto args = args_for(f, "encoder");
    args[6] = c.precision;
    args[7] = c.device;
    // The model set is an optional ninth argument, so both eight and nine arguments are valid.
    if (c.model_set) args.push_back(*c.model_set);
    auto run = validate(f, args);
    const auto& config = run.stages->config;
    EXPECT_EQ(config.quantized, c.quantized);
    EXPECT_EQ(config.force_cpu, c.cpu);
    EXPECT_EQ(config.model_set, c.want_set);
    EXPECT_EQ(config.provider, "vulkan");
    EXPECT_EQ(config.runtime_dir, f.install_runtime.string());
    EXPECT_EQ(config.model_dir, args[2]);
    EXPECT_EQ(config.gguf, args[3]);
    EXPECT_EQ(config.mmproj, "");
    EXPECT_EQ(config.n_ctx, 640U);
    EXPECT_EQ(config.max_new_tokens, 128U);
    // The same length as the sequence from encoder_warmup_noise, checked in the next test.
    EXPECT_EQ(run.stages->warm_samples, 392'000U);
  }
}

TEST(VulkanValidate, WarmUpNoiseIsTheFixedFaintSequence) {
  const auto noise = encoder_warmup_noise();
  ASSERT_EQ(noise.size(), 392'000U);
  // Two leading samples pin the sequence, so a change of generator, start value or scale shows up
  // here.
  EXPECT_NEAR(noise[0], -0.0003668129327706993, 1e-9);
  EXPECT_NEAR(noise[1], 0.0007514139702543616, 1e-9);
  // ASSERT ends the test at the first sample out of range; EXPECT could print a failure for each
  // of the 392,000.
  for (float s : noise) ASSERT_LE(std::abs(s), 0.001F);
}

TEST(VulkanValidate, TheRealRuntimeStageRefusesALibraryOutsideTheRoots) {
  HelperFixture f;
  const fs::path outside = f.tmp.path() / "outside";
  // Plain text under a library name cannot be loaded from any folder, so both calls fail and only
  // the error text tells whether the path check or the loader stopped them.
  HelperFixture::touch(outside / "libllama.so", "not a library");
  auto stages = system_vulkan_stages(allowed_roots(f.context.roots), std::nullopt);
  auto loaded = stages->load_runtime(outside);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("outside the engine's directories"), std::string::npos);
  // Inside the roots the file is opened (and is no library).
  HelperFixture::touch(f.install_runtime / "libllama.so", "not a library");
  loaded = stages->load_runtime(f.install_runtime);
  ASSERT_FALSE(loaded);
  // The path message must be absent this time: the call got past the check and failed on the
  // file's content.
  EXPECT_EQ(loaded.error().find("outside the engine's directories"), std::string::npos);
  // The local speech backend lives above these stages (the speech side's own take them over):
  // here they fail, they never pretend.
  EXPECT_FALSE(stages->load_encoder(QwenBackendConfig{}));
  EXPECT_FALSE(stages->build_decoder(QwenBackendConfig{}));
}

TEST(VulkanVerdicts, SummaryListsRecentFailuresOfThisVersion) {
  // A fixed current time makes the age limits below exact to the second.
  const std::int64_t now = 1'800'000'000;
  // Stage and reason are left out of the object when not given, not written as null, so the rows
  // cover entries that lack these fields.
  auto entry = [](std::string key, bool safe, std::string version, std::int64_t at, std::optional<std::string> stage,
                  std::optional<std::string> reason) {
    nlohmann::json e{{"key", key}, {"kind", "decoder"}, {"safe", safe}, {"app_version", version},
                     {"recorded_at_unix", at}};
    if (stage) e["stage"] = *stage;
    if (reason) e["reason"] = *reason;
    return e;
  };
  struct Case {
    const char* label;
    std::optional<std::string> text;
    std::string want;
  };
  // A listed failure reads key:fail@stage/reason, with "?" for a missing stage and no slash
  // without a reason. The limit of 30 days is 2,592,000 seconds: an entry of exactly that age is
  // dropped, one of 2,591,999 is kept. For one key the later entry counts, so the pass of "f"
  // cancels its failure and only "g" is left.
  const Case cases[] = {
      {"no file", std::nullopt, "none"},
      {"not JSON", std::string("{oops"), "none"},
      {"old pass kept, lists nothing",
       nlohmann::json{{"entries", {entry("a", true, "0.0.1", now - 2 * 365 * 86400, {}, {})}}}.dump(), "none"},
      {"recent fail",
       nlohmann::json{{"entries", {entry("b", false, "0.1.11", now - 10, "warm-long", "device lost")}}}.dump(),
       "b:fail@warm-long/device lost"},
      {"fail without stage or detail", nlohmann::json{{"entries", {entry("c", false, "0.1.11", now, {}, {})}}}.dump(),
       "c:fail@?"},
      {"fail of another version dropped",
       nlohmann::json{{"entries", {entry("d", false, "0.1.10", now, "x", {})}}}.dump(), "none"},
      {"fail exactly 30 days old dropped",
       nlohmann::json{{"entries", {entry("e", false, "0.1.11", now - 2'592'000, "x", {})}}}.dump(), "none"},
      {"fail a second younger kept",
       nlohmann::json{{"entries", {entry("e", false, "0.1.11", now - 2'591'999, "x", {})}}}.dump(), "e:fail@x"},
      {"later pass replaces a fail of the same key",
       nlohmann::json{{"entries", {entry("f", false, "0.1.11", now, "x", {}), entry("f", true, "0.1.11", now, {}, {}),
                                   entry("g", false, "0.1.11", now, "y", {})}}}
           .dump(),
       "g:fail@y"},
  };
  // Failures recorded by a version other than the one passed here are not listed, and a missing or
  // unreadable text counts as no entries.
  for (const auto& c : cases) EXPECT_EQ(summarize_verdicts(c.text, now, "0.1.11"), c.want) << c.label;
}

TEST(VulkanInflight, MarkerIsWrittenInOrderAndRemovedWhenEmpty) {
  HelperFixture f;
  // The "sub" folder does not exist yet, so writing the marker has to create it.
  const fs::path file = f.data / "sub" / "vulkan_inflight.json";
  write_inflight_marker(file, 7, {{3, "k", "decoder", "warm-short"}}, std::nullopt);
  auto text = kavrel::fs::read_file(file, 1 << 16);
  ASSERT_TRUE(text);
  // Compares the whole text, which fixes the key order as well as the values. A profile that is
  // not given is written as null, not left out.
  EXPECT_EQ(*text, R"({"nonce":7,"items":[{"id":3,"key":"k","kind":"decoder","stage":"warm-short"}],"profile":null})");
  // No temporary file may stay behind next to the marker once the write is done.
  EXPECT_FALSE(fs::exists(f.data / "sub" / "vulkan_inflight.json.tmp"));
  // With no items and no profile there is nothing in flight, so the file is removed instead of
  // being written with an empty list.
  write_inflight_marker(file, 7, {}, std::nullopt);
  EXPECT_FALSE(fs::exists(file));
  write_inflight_marker(file, 7, {}, std::nullopt);  // a missing file is no error
}

}  // namespace
}  // namespace kavrel::inference::helper_process
