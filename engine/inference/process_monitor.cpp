/*
 * Samples CPU, GPU and memory load and keeps a bounded history of the results. The sampler works
 * out CPU load from the difference between two readings of the kernel's counters, so it carries
 * the last reading from call to call. The monitor decides when a sample is due and guards sampler
 * and history with one lock.
 */
#include "engine/inference/process_monitor.h"

#include <fstream>
#include <sstream>
#include <string>

#include "engine/host/time_source.h"
#include "engine/inference/gpu/gpu_probes.h"

namespace kavrel::inference::runtime {

namespace {

// "MemTotal:  16303924 kB" -> 16303924 (kB) for the named field.
std::optional<std::uint64_t> meminfo_kb(const std::filesystem::path& file, std::string_view field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the name directly, so a longer field name with the same start is not
    // taken. The size check keeps that index in range.
    if (line.size() <= field.size() || line.compare(0, field.size(), field) != 0 || line[field.size()] != ':') continue;
    std::istringstream rest(line.substr(field.size() + 1));
    std::uint64_t kb = 0;
    if (rest >> kb) return kb;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// read_cpu() uses `root_`, which therefore has to be declared before `previous_`. This first
// reading is the baseline for the first sample().
ProcSampler::ProcSampler(std::filesystem::path proc_root, std::function<std::optional<float>()> gpu_percent)
    : root_(std::move(proc_root)), gpu_percent_(std::move(gpu_percent)), previous_(read_cpu()) {}

std::optional<ProcSampler::CpuTimes> ProcSampler::read_cpu() const {
  std::ifstream in(root_ / "stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal (guest times are already in user/nice)
  std::uint64_t v[8] = {};
  for (auto& x : v) {
    if (!(in >> x)) return std::nullopt;
  }
  CpuTimes t;
  for (auto x : v) t.total += x;
  // Idle and iowait are not work: user 100, system 50, idle 800 and iowait 50 give total 1000 and
  // busy 150.
  t.busy = t.total - v[3] - v[4];
  return t;
}

ProcessSample ProcSampler::sample() {
  ProcessSample s;
  if (auto now = read_cpu()) {
    // Guards the unsigned subtractions and the division by zero. From total 1000, busy 150 to
    // total 1200, busy 200 the load is 50 / 200, or 25 percent.
    if (previous_ && now->total > previous_->total && now->busy >= previous_->busy) {
      const double busy = static_cast<double>(now->busy - previous_->busy);
      const double total = static_cast<double>(now->total - previous_->total);
      s.load_a = static_cast<float>(std::min(100.0, 100.0 * busy / total));
    }
    previous_ = now;
  }
  if (gpu_percent_) s.load_b = gpu_percent_().value_or(0.0F);
  const auto total_kb = meminfo_kb(root_ / "meminfo", "MemTotal");
  const auto available_kb = meminfo_kb(root_ / "meminfo", "MemAvailable");
  if (total_kb) {
    s.total_mb = *total_kb / 1024;
    const std::uint64_t available = available_kb.value_or(0);
    s.used_mb = (available >= *total_kb ? 0 : *total_kb - available) / 1024;
  }
  return s;
}

// Dated one interval back, so the first sample_if_due() is due at once.
ProcessMonitor::ProcessMonitor(std::unique_ptr<SystemSampler> sampler, std::shared_ptr<const host::TimeSource> clock)
    : sampler_(std::move(sampler)),
      clock_(std::move(clock)),
      last_sample_ms_(clock_->monotonic().count() - kSampleIntervalMs) {}

bool ProcessMonitor::sample_if_due() {
  std::lock_guard lock(lock_);
  const std::int64_t now = clock_->monotonic().count();
  if (now - last_sample_ms_ < kSampleIntervalMs) return false;
  last_sample_ms_ = now;
  if (history_.size() == kHistory) history_.pop_front();
  // Sampling under the lock keeps two threads from changing the sampler's last reading together;
  // readers wait meanwhile.
  history_.push_back(sampler_->sample());
  return true;
}

ProcessSample ProcessMonitor::newest_sample() const {
  std::lock_guard lock(lock_);
  return history_.empty() ? ProcessSample{} : history_.back();
}

std::vector<ProcessSample> ProcessMonitor::history() const {
  std::lock_guard lock(lock_);
  return {history_.begin(), history_.end()};
}

namespace monitor {
std::shared_ptr<ProcessMonitor> new_process_monitor() {
  auto gpu = []() -> std::optional<float> {
    auto u = gpu_utilization();
    return u.available ? std::optional<float>(u.percent) : std::nullopt;
  };
  return std::make_shared<ProcessMonitor>(std::make_unique<ProcSampler>("/proc", gpu), host::system_time());
}
}  // namespace monitor

}  // namespace kavrel::inference::runtime
