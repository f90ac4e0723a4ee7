// GPU probes: the real library is absent on this machine, so the no-GPU
// branches run for real; the GPU-present branches run over a scripted library.

#include "engine/inference/gpu/gpu_probes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "engine/host/time_source.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::inference::runtime {
namespace {

using std::chrono::milliseconds;

// What a scripted library answers, and how often it was asked.
struct Script {
  // A default-made expected<void> holds success, so an untouched Script describes a working GPU.
  // Each test then changes only the field whose effect it checks.
  std::expected<void, std::string> device = {};
  std::expected<GpuMemory, std::string> memory = GpuMemory{8ULL << 30, 6ULL << 30, 2ULL << 30};
  std::expected<std::string, std::string> name = std::string("GeForce Test 4090");
  std::expected<std::uint32_t, std::string> utilization = 42U;
  // Counts calls of the opener, so it tells how many library instances the probes asked for,
  // whereas the two query counters tell how often those instances were read.
  std::atomic<int> opens{0};
  std::atomic<int> memory_queries{0};
  std::atomic<int> utilization_queries{0};
};

// Reads the Script through a reference on every call and copies nothing at construction. A test
// can therefore change an answer after the library is open, and the caching tests depend on that
// to tell a kept value from a fresh one.
class ScriptedNvml final : public NvmlLibrary {
 public:
  explicit ScriptedNvml(Script& s) : s_(s) {}
  std::expected<void, std::string> device0() override { return s_.device; }
  std::expected<GpuMemory, std::string> memory_info() override {
    ++s_.memory_queries;
    return s_.memory;
  }
  std::expected<std::string, std::string> device_name() override { return s_.name; }
  std::expected<std::uint32_t, std::string> utilization() override {
    ++s_.utilization_queries;
    return s_.utilization;
  }

 private:
  Script& s_;
};

// The opener and each instance it makes refer to the caller's Script, so the Script must be
// declared before the GpuProbes that uses it and outlive it.
NvmlOpener scripted(Script& s) {
  return [&s]() -> std::unique_ptr<NvmlLibrary> {
    ++s.opens;
    return std::make_unique<ScriptedNvml>(s);
  };
}

// A null pointer is how an opener reports that there is no library.
NvmlOpener absent() {
  return [] { return std::unique_ptr<NvmlLibrary>(); };
}

// Each call makes a separate clock. A test that has to move time keeps its own pointer and passes
// the same clock to the probes.
std::shared_ptr<host::ManualTime> manual_clock() { return std::make_shared<host::ManualTime>(1'700'000'000); }

TEST(GpuProbes, WithoutTheLibraryEveryProbeAnswersNoneAndLogsNothing) {
  // Capturing from trace level up means that even the least severe line would fail the final
  // check.
  testing::CapturedLog log(log::Level::trace);
  GpuProbes probes(absent(), manual_clock());
  EXPECT_FALSE(probes.nvml_memory_info());
  EXPECT_FALSE(probes.gpu_name());
  EXPECT_FALSE(probes.nvidia_gpu_identity());
  // Starting the monitor explicitly must not change the answer: utilisation stays unavailable,
  // with a percentage of zero rather than a leftover value.
  probes.init_monitor();
  EXPECT_FALSE(probes.gpu_utilization_available());
  const auto u = probes.gpu_utilization();
  EXPECT_FALSE(u.available);
  EXPECT_EQ(u.percent, 0.0F);
  EXPECT_TRUE(log.snapshot().empty());
}

TEST(GpuProbes, TheProcessProbesAnswerNoneOnAMachineWithoutTheDriver) {
  // With a real driver the process-wide probes would give real readings, so the expectations below
  // hold only where the opener returns null.
  if (open_system_nvml()) GTEST_SKIP() << "this machine has the NVIDIA management library";
  EXPECT_FALSE(vram::nvml_memory_info());
  EXPECT_FALSE(vram::gpu_name());
  EXPECT_FALSE(vram::nvidia_gpu_identity());
  EXPECT_FALSE(monitor::gpu_utilization().available);
}

TEST(GpuProbes, MemoryProbeAnswersTheReadingOrLogsWhichCallFailed) {
  struct Case {
    const char* label;
    std::expected<void, std::string> device;
    std::expected<GpuMemory, std::string> memory;
    std::optional<GpuMemory> want;
    const char* warning;  // empty: none
  };
  const GpuMemory reading{8ULL << 30, 6ULL << 30, 2ULL << 30};
  const Case cases[] = {
      {"ok", {}, reading, reading, ""},
      {"no device", std::unexpected("Not Found"), reading, std::nullopt, "[VRAM] NVML device_by_index(0) failed: Not Found"},
      {"no memory", {}, std::unexpected("GPU is lost"), std::nullopt, "[VRAM] NVML memory_info failed: GPU is lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Script and probes are made anew for each case, because GpuProbes keeps the instance it
    // opened and would carry it over into the next case.
    Script s;
    s.device = c.device;
    s.memory = c.memory;
    testing::CapturedLog log(log::Level::warn);
    GpuProbes probes(scripted(s), manual_clock());
    EXPECT_EQ(probes.nvml_memory_info(), c.want);
    const auto lines = log.snapshot();
    // Looks at the first character of the text, so warning must never be a null pointer.
    if (*c.warning) {
      // The count is asserted before indexing, since lines[0] on an empty list would be undefined
      // behaviour.
      ASSERT_EQ(lines.size(), 1U);
      EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// The memory and name probes share one instance, and the monitor, utilisation and identity share
// another. Three calls on the first side leave opens at 1, and three on the second side bring it
// to 2.
TEST(GpuProbes, MemoryProbeAndMonitorOpenTheirOwnInstancesOnce) {
  Script s;
  GpuProbes probes(scripted(s), manual_clock());
  probes.nvml_memory_info();
  probes.nvml_memory_info();
  probes.gpu_name();
  EXPECT_EQ(s.opens.load(), 1);
  probes.init_monitor();
  probes.gpu_utilization();
  probes.nvidia_gpu_identity();
  EXPECT_EQ(s.opens.load(), 2);
}

TEST(GpuProbes, IdentityIsComputedOnceFromTheMonitorsReading) {
  Script s;
  // 12 GiB plus 5 bytes must come out as 12 * 1024 = 12288 MiB: the odd bytes are dropped, not
  // rounded up.
  s.memory = GpuMemory{(12ULL << 30) + 5, 0, 0};
  testing::CapturedLog log(log::Level::info);
  GpuProbes probes(scripted(s), manual_clock());
  EXPECT_EQ(probes.nvidia_gpu_identity(), (GpuIdentity{"NVIDIA GPU", 12 * 1024}));
  // The new 1 GiB reading would give 1024 MiB. Getting 12288 again, with memory_queries still at
  // 1, proves that the identity was kept and not worked out a second time.
  s.memory = GpuMemory{1ULL << 30, 0, 0};
  EXPECT_EQ(probes.nvidia_gpu_identity(), (GpuIdentity{"NVIDIA GPU", 12 * 1024}));
  EXPECT_EQ(s.memory_queries.load(), 1);
  const auto lines = log.snapshot();
  ASSERT_FALSE(lines.empty());
  // The device's own name goes to the log, while the identity carries the fixed text "NVIDIA GPU".
  EXPECT_NE(lines[0].find("NVML initialized: GeForce Test 4090"), std::string::npos);
}

// When device 0 cannot be had, the monitor must not go on to ask for utilisation. Both probes
// answer none, yet only one warning appears for the two calls.
TEST(GpuProbes, MonitorWithoutDevice0KeepsNoInstance) {
  Script s;
  s.device = std::unexpected("Not Found");
  testing::CapturedLog log(log::Level::warn);
  GpuProbes probes(scripted(s), manual_clock());
  EXPECT_FALSE(probes.nvidia_gpu_identity());
  EXPECT_FALSE(probes.gpu_utilization().available);
  EXPECT_EQ(s.utilization_queries.load(), 0);
  const auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("Failed to get NVIDIA GPU device: Not Found"), std::string::npos);
}

TEST(GpuProbes, UtilisationIsQueriedAtMostOnceASecond) {
  Script s;
  auto clock = manual_clock();
  GpuProbes probes(scripted(s), clock);
  auto first = probes.gpu_utilization();
  EXPECT_TRUE(first.available);
  EXPECT_EQ(first.percent, 42.0F);
  // The script now says 90, so a reading of 42 can only come from the cache.
  s.utilization = 90U;
  clock->advance(milliseconds(300));
  EXPECT_EQ(probes.gpu_utilization().percent, 42.0F);
  // 300 + 699 = 999 ms is still inside the second. The single millisecond added later makes it
  // exactly 1000, which is already enough for a new query.
  clock->advance(milliseconds(699));
  EXPECT_EQ(probes.gpu_utilization().percent, 42.0F);
  EXPECT_EQ(s.utilization_queries.load(), 1);
  clock->advance(milliseconds(1));
  EXPECT_EQ(probes.gpu_utilization().percent, 90.0F);
  EXPECT_EQ(s.utilization_queries.load(), 2);
  // A failed query is cached as "unavailable" for the same second.
  s.utilization = std::unexpected("Not Supported");
  clock->advance(milliseconds(1000));
  EXPECT_FALSE(probes.gpu_utilization().available);
  // The availability answer follows the latest query too, so it turns false although earlier
  // readings succeeded.
  EXPECT_FALSE(probes.gpu_utilization_available());
}

// The limit counts UTF-8 characters and not bytes. In the fourth case 63 letters and one two-byte
// letter make 64 characters in 65 bytes, and only the "zz" is lost.
TEST(GpuProbes, NamesAreCutToSixtyFourWholeCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string a64(64, 'a');
  const Case cases[] = {
      {std::string(80, 'n'), std::string(64, 'n')},
      {a64, a64},
      {"short", "short"},
      // 63 ASCII letters and a two-byte letter: both bytes stay.
      {std::string(63, 'a') + "\xC3\xA9" + "zz", std::string(63, 'a') + "\xC3\xA9"},
      // 64 three-byte characters are 192 bytes, none split.
      {[] { std::string s; for (int i = 0; i < 70; ++i) s += "\xE6\x97\xA5"; return s; }(),
       [] { std::string s; for (int i = 0; i < 64; ++i) s += "\xE6\x97\xA5"; return s; }()},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_gpu_name(c.in), c.want) << c.in.size();

  // Repeats the cut through gpu_name(), to show that the probe applies it to what the library
  // answers.
  Script s;
  s.name = std::string(80, 'x');
  GpuProbes probes(scripted(s), manual_clock());
  EXPECT_EQ(probes.gpu_name(), std::string(64, 'x'));
}

}  // namespace
}  // namespace kavrel::inference::runtime
