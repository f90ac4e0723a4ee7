// The process monitor over a small /proc fixture and over the real /proc.

#include "engine/inference/process_monitor.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/host/time_source.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::inference::runtime {
namespace {

using std::chrono::milliseconds;

// Opening this way empties an existing file, so a second write replaces the first. The temporary
// stream closes at once, which makes the text visible to the next read.
void write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file) << text;
}

// user nice system idle iowait irq softirq steal
std::string stat_line(std::uint64_t busy, std::uint64_t idle, std::uint64_t iowait) {
  // All busy ticks go into the user column. The cpu0 and intr lines carry other numbers, so the
  // sampler has to pick the total line.
  return "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " " + std::to_string(iowait) +
         " 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\nintr 1\n";
}

const char* kMeminfo =
    "MemTotal:       16384000 kB\n"
    "MemFree:         1000000 kB\n"
    "MemAvailable:    4096000 kB\n";

TEST(ProcSampler, ReadsCpuShareSinceThePreviousSampleAndMemoryInMegabytes) {
  auto dir = testing::TempDir::create();
  ASSERT_TRUE(dir);
  write(dir->path() / "stat", stat_line(1000, 9000, 0));
  write(dir->path() / "meminfo", kMeminfo);
  // The constructor already reads stat as the baseline, so it must run between the two writes. The
  // callback supplies load_b.
  ProcSampler sampler(dir->path(), [] { return std::optional<float>(55.0F); });
  // 300 busy of 400 ticks; iowait counts as idle.
  write(dir->path() / "stat", stat_line(1300, 9050, 50));
  auto s = sampler.sample();
  EXPECT_FLOAT_EQ(s.load_a, 75.0F);
  EXPECT_FLOAT_EQ(s.load_b, 55.0F);
  // 16384000 kB / 1024 = 16000. Used memory is total minus MemAvailable, (16384000 - 4096000) /
  // 1024 = 12000; subtracting MemFree would give about 15023.
  EXPECT_EQ(s.total_mb, 16000U);
  EXPECT_EQ(s.used_mb, 12000U);
  // No ticks since: no share rather than a division by zero.
  EXPECT_FLOAT_EQ(sampler.sample().load_a, 0.0F);
}

// Both files exist, but one has no cpu line and the other no number after MemTotal. Neither may
// raise an error or leave a figure unset.
TEST(ProcSampler, MissingOrMalformedFilesGiveZeroFigures) {
  auto dir = testing::TempDir::create();
  ASSERT_TRUE(dir);
  write(dir->path() / "stat", "intr 5\n");
  write(dir->path() / "meminfo", "MemTotal: lots\n");
  ProcSampler sampler(dir->path());
  EXPECT_EQ(sampler.sample(), ProcessSample{});
}

TEST(ProcSampler, RealProcGivesPlausibleFigures) {
  ProcSampler sampler;
  auto s = sampler.sample();
  EXPECT_GT(s.total_mb, 0U);
  EXPECT_LE(s.used_mb, s.total_mb);
  EXPECT_GE(s.load_a, 0.0F);
  EXPECT_LE(s.load_a, 100.0F);
  // No callback was given, so load_b stays zero.
  EXPECT_EQ(s.load_b, 0.0F);
}

// Writes its call number into used_mb, so each stored sample shows which call produced it.
class CountingSampler final : public SystemSampler {
 public:
  ProcessSample sample() override {
    ++n;
    return ProcessSample{static_cast<float>(n), 0.0F, 100, static_cast<std::uint64_t>(n)};
  }
  int n = 0;
};

TEST(ProcessMonitor, SamplesAtOnceThenEveryTwoSecondsKeepingSixty) {
  auto clock = std::make_shared<host::ManualTime>(0);
  auto owned = std::make_unique<CountingSampler>();
  // The monitor takes ownership on the next line. This pointer is good only while the monitor
  // lives, and is used to read the counter.
  CountingSampler* sampler = owned.get();
  ProcessMonitor monitor(std::move(owned), clock);
  EXPECT_EQ(monitor.newest_sample(), ProcessSample{});
  EXPECT_TRUE(monitor.sample_if_due());
  EXPECT_EQ(monitor.newest_sample().used_mb, 1U);
  // One millisecond short of two seconds is not yet due; exactly 2000 ms is.
  clock->advance(milliseconds(1999));
  EXPECT_FALSE(monitor.sample_if_due());
  clock->advance(milliseconds(1));
  EXPECT_TRUE(monitor.sample_if_due());
  for (int i = 0; i < 70; ++i) {
    clock->advance(milliseconds(2000));
    monitor.sample_if_due();
  }
  // Two samples before the loop and 70 in it make 72. The history keeps the last 60, so the oldest
  // left is 72 - 60 + 1 = 13, at the front.
  EXPECT_EQ(sampler->n, 72);
  const auto history = monitor.history();
  ASSERT_EQ(history.size(), ProcessMonitor::kHistory);
  EXPECT_EQ(history.front().used_mb, 13U);
  EXPECT_EQ(monitor.newest_sample().used_mb, 72U);
}

TEST(ProcessMonitor, TheProcessMonitorSamplesTheRealMachine) {
  auto monitor = monitor::new_process_monitor();
  EXPECT_TRUE(monitor->sample_if_due());
  EXPECT_GT(monitor->newest_sample().total_mb, 0U);
}

}  // namespace
}  // namespace kavrel::inference::runtime
