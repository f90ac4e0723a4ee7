/*
 * Checks the wording and codes that explain why a device can't run a tier, the display names of
 * execution providers, and the count of active GPU streams. The text tests compare whole strings,
 * so a change of wording or rounding fails them. The census is state shared by the whole process:
 * registering a stream raises it and the guard's end lowers it. Both census tests therefore force
 * it to a known value, and they read the captured log to see what was reported.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/log/log.h"
#include "engine/asr/recognizers/incapable_reason.h"
#include "engine/inference/gpu/gpu_census.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::asr {
namespace {

using Kind = IncapableReason::Kind;

TEST(IncapableReasonTexts, TextAndCodePerCase) {
  // The Memory rows give the free bytes third and the total fourth. The total picks the case: at
  // or above kBusyGpuTotalBytes the GPU is called busy, below it too small, and 0 means the total
  // is unknown. Figures are divided by 1e9 and rounded to one decimal, so 2'500'000'000 prints as
  // 2.5.
  const struct {
    IncapableReason reason;
    std::string_view text, code;
  } cases[] = {
      {{Kind::MissingComponents}, "required components are missing", "no_runtime"},
      {{Kind::DeviceUnsupported}, "this device does not meet the requirements", "no_gpu"},
      {{Kind::DeveloperForced}, "forced by a developer setting", "forced_cpu"},
      {{Kind::Memory, 0, 2'500'000'000, 8'000'000'000},
       "the GPU is busy: only 2.5 GB of its 8.0 GB is free, and 3.2 GB is needed", "gpu_busy"},
      // Exactly 4.5 GiB is busy; one byte less is too small.
      {{Kind::Memory, 0, 1'000'000'000, kBusyGpuTotalBytes},
       "the GPU is busy: only 1.0 GB of its 4.8 GB is free, and 3.2 GB is needed", "gpu_busy"},
      {{Kind::Memory, 0, 1'000'000'000, kBusyGpuTotalBytes - 1},
       "this GPU has only 4.8 GB, too little to keep 3.2 GB free for this tier", "low_vram"},
      // Decimal gigabytes: 8 GiB prints as 8.6; no GPU total shows no GPU figure.
      {{Kind::Memory, 7, 8'589'934'592, 0}, "this device has 8.6 GB available of the 3.2 GB needed", "low_vram"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reason.text(), c.text);
    EXPECT_EQ(c.reason.code(), c.code);
  }
  // 3 GiB, or 3 * 1'073'741'824 bytes, which the texts above print as 3.2 GB.
  EXPECT_EQ(kLocalTierBytesNeeded, 3'221'225'472u);
}

TEST(ProviderTexts, DisplayNames) {
  const std::pair<OrtEpKind, std::string_view> kinds[] = {{OrtEpKind::Cuda, "CUDA"},
                                                          {OrtEpKind::TensorRt, "TensorRT"},
                                                          {OrtEpKind::DirectMl, "DirectML"},
                                                          {OrtEpKind::CoreMl, "CoreML"},
                                                          {OrtEpKind::Cpu, "CPU"}};
  for (const auto& [kind, name] : kinds) EXPECT_EQ(ort_ep_name(kind), name);

  using Tag = inference::ExecutionProvider::Tag;
  // The device index shows for DirectML and CUDA, even when it is -1, and is dropped for CPU and
  // CoreML.
  EXPECT_EQ((inference::ExecutionProvider{Tag::Cpu, 5}).text(), "CPU");
  EXPECT_EQ((inference::ExecutionProvider{Tag::DirectMl, 1}).text(), "DirectML (GPU 1)");
  EXPECT_EQ((inference::ExecutionProvider{Tag::Cuda, -1}).text(), "CUDA (GPU -1)");
  EXPECT_EQ((inference::ExecutionProvider{Tag::CoreMl, 2}).text(), "CoreML");

  // The OnnxRuntime tag puts a prefix before the message; Other passes it through unchanged.
  EXPECT_EQ((inference::ProviderError{inference::ProviderError::Tag::OnnxRuntime, "bad shape"}).text(), "ONNX Runtime error: bad shape");
  EXPECT_EQ((inference::ProviderError{inference::ProviderError::Tag::Other, "bad shape"}).text(), "bad shape");
}

// Matches a part of a line, so callers need not know what the logger puts around the message.
bool logged(const std::vector<std::string>& lines, std::string_view part) {
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

TEST(GpuStreamCensus, RegistersOnlyGpuProvidersAndReleasesOnce) {
  inference::gpu_provider::set_stream_census_for_test(0);
  testing::CapturedLog log(log::Level::info);
  // These names yield no guard and leave the count at 0, "auto" and the empty name included.
  for (const char* other : {"cpu", "coreml", "auto", ""}) EXPECT_FALSE(inference::gpu_provider::register_stream(other, "x"));
  EXPECT_EQ(inference::gpu_provider::stream_census(), 0u);
  {
    std::vector<inference::gpu_provider::GpuStreamGuard> guards;
    // Case does not matter in provider names: "CUDA" and "cuda" both count.
    for (const char* gpu : {"CUDA", "DirectML", "cuda"}) guards.push_back(*inference::gpu_provider::register_stream(gpu, "s"));
    EXPECT_EQ(inference::gpu_provider::stream_census(), 3u);
    EXPECT_FALSE(logged(log.snapshot(), "over ceiling"));
    // Going over the ceiling is logged but not refused: the fourth stream still gets its guard,
    // and the count reaches 4.
    auto fourth = inference::gpu_provider::register_stream("directml", "rebuild");
    EXPECT_TRUE(logged(log.snapshot(), "(rebuild): 4 active [over ceiling"));
    auto moved = std::move(*fourth);  // the moved-from guard must not release again
    // Destroys the moved-from guard while `moved` still holds the registration, so the count must
    // stay at 4. The end of the block then releases `moved` and the three in the vector, which
    // brings it to 0.
    fourth.reset();
    EXPECT_EQ(inference::gpu_provider::stream_census(), 4u);
  }
  EXPECT_EQ(inference::gpu_provider::stream_census(), 0u);
}

TEST(GpuStreamCensus, ReleaseOnEmptyCensusClampsWarnsAndAdvancesEpoch) {
  auto guard = inference::gpu_provider::register_stream("cuda", "late");
  // Forcing the count to 0 while the guard is alive sets up a release with nothing left to
  // subtract.
  inference::gpu_provider::set_stream_census_for_test(0);
  // Read after the registration and the forced count, so the step of 1 checked below comes from
  // the release alone.
  const auto epoch = inference::gpu_provider::upgrade_epoch();
  testing::CapturedLog log(log::Level::info);
  guard.reset();
  EXPECT_EQ(inference::gpu_provider::stream_census(), 0u);
  // The epoch moves on even though the count could not go down.
  EXPECT_EQ(inference::gpu_provider::upgrade_epoch(), epoch + 1);
  const auto lines = log.snapshot();
  // The warning does not replace the usual release lines; all three must be logged.
  EXPECT_TRUE(logged(lines, "(late) with an empty census - register/release are unbalanced (census clamped at 0)"));
  EXPECT_TRUE(logged(lines, "[EP] GPU stream released (late): 0 active"));
  EXPECT_TRUE(logged(lines, "(gpu slot released)"));
}

}  // namespace
}  // namespace kavrel::asr
