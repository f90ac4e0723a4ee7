#pragma once
// The process monitor: a small sampler of system load kept by session start-up
// and read by the translation router's hybrid controller.
//
// A sample's figures, and their units:
//   load_a    whole-machine CPU busy time since the previous sample, percent
//             (0..100; from /proc/stat, iowait counted as idle)
//   load_b    GPU utilisation, percent (0..100; 0 when no GPU reading exists)
//   total_mb  physical memory, megabytes (MiB; /proc/meminfo MemTotal)
//   used_mb   memory in use, megabytes (MemTotal - MemAvailable)
// The router compares load_a with 70, load_b with 80 and total_mb - used_mb
// with its free-memory floor in MB.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kavrel::host {
class TimeSource;
}

namespace kavrel::inference::runtime {

struct ProcessSample {
  float load_a = 0.0F;
  float load_b = 0.0F;
  std::uint64_t total_mb = 0;
  std::uint64_t used_mb = 0;
  bool operator==(const ProcessSample&) const = default;
};

// Takes one sample of the system's figures.
class SystemSampler {
 public:
  virtual ~SystemSampler() = default;
  virtual ProcessSample sample() = 0;
};

// Reads CPU and memory figures from a /proc tree (the real one by default) and
// the GPU figure from `gpu_percent` (none: 0). The CPU figure is the busy share
// since the previous call; the first call compares against the figures read at
// construction.
class ProcSampler final : public SystemSampler {
 public:
  explicit ProcSampler(std::filesystem::path proc_root = "/proc",
                       std::function<std::optional<float>()> gpu_percent = {});
  ProcessSample sample() override;

 private:
  struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
  };
  std::optional<CpuTimes> read_cpu() const;

  std::filesystem::path root_;
  std::function<std::optional<float>()> gpu_percent_;
  std::optional<CpuTimes> previous_;
};

class ProcessMonitor {
 public:
  static constexpr std::size_t kHistory = 60;
  static constexpr std::int64_t kSampleIntervalMs = 2000;

  // The last-sample time starts two seconds before now, so the first
  // sample_if_due() samples at once.
  ProcessMonitor(std::unique_ptr<SystemSampler> sampler, std::shared_ptr<const host::TimeSource> clock);

  // Takes a sample when at least two seconds have passed since the last one;
  // true when it did.
  bool sample_if_due();

  // The newest sample; all zero while the history is empty.
  ProcessSample newest_sample() const;
  std::vector<ProcessSample> history() const;

 private:
  std::unique_ptr<SystemSampler> sampler_;
  std::shared_ptr<const host::TimeSource> clock_;
  mutable std::mutex lock_;
  std::deque<ProcessSample> history_;
  std::int64_t last_sample_ms_ = 0;
};

namespace monitor {
// A new monitor over the real /proc, the process's GPU utilisation and the system clock.
std::shared_ptr<ProcessMonitor> new_process_monitor();
}  // namespace monitor

}  // namespace kavrel::inference::runtime
