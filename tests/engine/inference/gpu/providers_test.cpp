/*
 * Checks the texts and choices of the provider layer: parsing a configured name, the policy log
 * line, the diagnostics line and the verdict description. Most tests pass fixed values in and
 * compare the exact text that comes out. The diagnostics line embeds a verdict text in the shape
 * describe_verdict gives, so a change of that format touches both tests. The diagnostics call
 * without arguments takes its figures from the running process, so only its stable parts are
 * compared.
 */
#include "engine/inference/gpu/providers.h"

#include <gtest/gtest.h>

#include "engine/inference/gpu/gpu_census.h"
#include "engine/inference/gpu/gpu_validation.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::inference::providers {
namespace {

// Any name that is not recognised falls back to the CPU instead of failing. Spaces are not
// trimmed, so " cuda" is unknown, and "tensorrt" cannot be chosen by name even though it exists as
// a pick.
TEST(Providers, NamesParseToProvidersIgnoringCase) {
  const std::pair<const char*, Provider> cases[] = {
      {"cuda", Provider::cuda},       {"CUDA", Provider::cuda},         {"dml", Provider::directml},
      {"DirectML", Provider::directml}, {"coreml", Provider::coreml},   {"auto", Provider::automatic},
      {"cpu", Provider::cpu},         {"tensorrt", Provider::cpu},      {"", Provider::cpu},
      {" cuda", Provider::cpu},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(parse_provider(name), want) << name;
}

TEST(Providers, PolicyLineNamesModelPolicyAndPick) {
  struct Case {
    Policy policy;
    Picked picked;
    const char* line;
  };
  const Case cases[] = {
      {Policy::best_gpu, Picked::cuda, "[ORT-EP] ocr-det → policy=BestGpu, picked=CUDA"},
      {Policy::dml_or_cpu, Picked::directml, "[ORT-EP] ocr-det → policy=DmlOrCpu, picked=DirectML"},
      {Policy::cuda_or_cpu, Picked::cpu, "[ORT-EP] ocr-det → policy=CudaOrCpu, picked=CPU"},
      {Policy::cpu_only, Picked::cpu, "[ORT-EP] ocr-det → policy=CpuOnly, picked=CPU"},
      {Policy::trt_cuda_cpu, Picked::tensorrt, "[ORT-EP] ocr-det → policy=TrtCudaCpu, picked=TensorRT"},
      {Policy::best_gpu, Picked::coreml, "[ORT-EP] ocr-det → policy=BestGpu, picked=CoreML"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps earlier lines out, so the count of one holds for this call
    // alone.
    testing::CapturedLog log(log::Level::info);
    log_policy("ocr-det", c.policy, c.picked);
    const auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
  }
}

TEST(Providers, DiagnosticsLine) {
  // Flags and stream count keep their defaults, which must read as unavailable, missing and 0.
  ProviderState s;
  s.verdict = "none";
  s.vulkan_verdicts = "none";
  EXPECT_EQ(diagnostics_line(s), "dml_probe=unavailable sherpa_dml=missing verdict=none streams=0/2 acp=0 vk=none");
  // The order is probe, sherpa, verdict, streams, Vulkan verdicts. Three streams print as 3/2: the
  // count is not capped at the limit.
  s = {true, true, "pass(delta=1MiB,decode=2ms,age=0d)", 3, "k:fail@warm-long"};
  EXPECT_EQ(diagnostics_line(s),
            "dml_probe=ok sherpa_dml=ok verdict=pass(delta=1MiB,decode=2ms,age=0d) streams=3/2 acp=0 vk=k:fail@warm-long");
}

TEST(Providers, ThisBuildHasNoValidatedGpu) {
  const std::string line = diagnostics_line();
  EXPECT_EQ(line.rfind("dml_probe=unavailable sherpa_dml=missing verdict=", 0), 0U) << line;
  // The expected number is asked for at this moment, so the test does not assume that no stream is
  // open.
  EXPECT_NE(line.find(" streams=" + std::to_string(gpu_provider::stream_census()) + "/2 acp=0 vk="),
            std::string::npos);
  EXPECT_FALSE(gpu_validated());
}

// A pass shows the decode time and no reason. A fail leaves the time out, so the 99 in the last
// case disappears, and says "unknown" when no reason is given.
TEST(Providers, VerdictTexts) {
  EXPECT_EQ(describe_verdict(true, std::nullopt, 312, 840, 3), "pass(delta=312MiB,decode=840ms,age=3d)");
  EXPECT_EQ(describe_verdict(false, std::nullopt, 0, 0, 0), "fail(unknown:delta=0MiB,age=0d)");
  EXPECT_EQ(describe_verdict(false, std::string("oom"), 12, 99, 1), "fail(oom:delta=12MiB,age=1d)");
}

}  // namespace
}  // namespace kavrel::inference::providers
