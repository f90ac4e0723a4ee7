/*
 * Samples video memory, GPU load and processor time, then turns the figures into one verdict on
 * whether the machine has room for a recognizer. Sampling and judging are separate steps: the
 * caller passes the sample on to the verdict with the same memory demand, because both apply the
 * same headroom and tightness limits. A figure that could not be read stays marked unknown and
 * never makes the machine count as busy. An installed sampler replaces the whole measurement. The
 * delayed wake of the tier task at the end stands apart from this.
 */
#include "engine/asr/cloud/load_check.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "engine/asr/cloud/route_state.h"
#include "engine/inference/gpu/gpu_probes.h"

namespace kavrel::asr::cloud::load_check {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kHeadroomMb = 512;
constexpr std::uint64_t kTightMb = 1536;

struct CpuSample {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> machine;  // (busy, total) jiffies
  double own_seconds = 0.0;                                        // this process's processor time
  SteadyClock::time_point at{};
};

// The first line of /proc/stat: busy = everything but idle and iowait.
std::optional<std::pair<std::uint64_t, std::uint64_t>> machine_jiffies() {
  std::ifstream in("/proc/stat");
  std::string line;
  if (!std::getline(in, line) || !line.starts_with("cpu ")) return std::nullopt;
  std::istringstream fields(line.substr(4));
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
  std::uint64_t value = 0;
  // Only the first eight fields are summed: the guest times after them are already contained in
  // user and nice time and would count twice. Fields 3 and 4 are idle and iowait.
  for (int i = 0; i < 8 && fields >> value; ++i) {
    total += value;
    if (i == 3 || i == 4) idle += value;
  }
  if (total == 0) return std::nullopt;
  return std::pair{total - idle, total};
}

double own_cpu_seconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

CpuSample cpu_sample() { return {machine_jiffies(), own_cpu_seconds(), SteadyClock::now()}; }

std::uint64_t online_processors() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// Stops at zero, since an unsigned difference would wrap and make a full GPU look roomy.
std::uint64_t spare_mb(std::uint64_t free_mb, std::uint64_t demand_mb) {
  return free_mb > demand_mb ? free_mb - demand_mb : 0;
}

}  // namespace

std::string_view verdict_label(Verdict v) noexcept {
  switch (v) {
    case Verdict::BusyVram: return "busy_vram";
    case Verdict::BusyGpu: return "busy_gpu";
    case Verdict::BusyCpu: return "busy_cpu";
    case Verdict::Room: break;
  }
  return "room";
}

namespace {

std::mutex& sampler_lock() {
  static std::mutex m;
  return m;
}

std::optional<Sampler>& sampler_slot() {
  static std::optional<Sampler> s;
  return s;
}

}  // namespace

void set_sampler(std::optional<Sampler> sampler) {
  std::lock_guard lock(sampler_lock());
  sampler_slot() = std::move(sampler);
}

LoadSample measure(std::uint64_t demand_mb) {
  {
    std::lock_guard lock(sampler_lock());
    // The sampler runs with the lock held, so it must not call set_sampler itself.
    if (sampler_slot()) return (*sampler_slot())(demand_mb);
  }
  LoadSample out;
#ifdef KAVREL_TEST_MACHINE_LOAD
  // Test builds: with KAVREL_TEST_MACHINE_LOAD=unmeasured the machine's figures are not read, so
  // that tests running side by side (which load the machine) never make a start offer the cloud;
  // with "busy-processors" every processor reads as taken by other programs, whatever the machine
  // is doing, so that a test of a busy start does not depend on the rest of the machine. A test
  // of the forecast installs its own sampler.
  if (const char* load = std::getenv("KAVREL_TEST_MACHINE_LOAD")) {
    const std::string_view reading(load);
    if (reading == "unmeasured" || reading == "busy-processors") {
      out.processors = online_processors();
      out.cpu_known = reading == "busy-processors";
      out.cpu_others = out.cpu_known ? 100.0F : 0.0F;
      return out;
    }
  }
#endif
  if (const auto mem = inference::runtime::vram::nvml_memory_info()) {
    out.gpu_known = true;
    out.free_vram_mb = mem->free >> 20;
  }
  out.processors = online_processors();
  // Too little memory settles the verdict by the same test there, so the wait is skipped and the
  // processor figures stay unknown.
  if (out.gpu_known && out.free_vram_mb < demand_mb + kHeadroomMb) return out;

  const CpuSample first = cpu_sample();
  // GPU load matters only when the model fits but leaves little over. With a demand of 2000, less
  // than 2512 free has already returned, 2512 to 3535 reads the load, and 3536 or more skips it.
  const bool read_gpu = out.gpu_known && spare_mb(out.free_vram_mb, demand_mb) < kTightMb;
  if (read_gpu) (void)inference::runtime::monitor::gpu_utilization();  // opens the reading's window
  std::this_thread::sleep_for(1100ms);
  const CpuSample second = cpu_sample();
  if (read_gpu) {
    const auto util = inference::runtime::monitor::gpu_utilization();
    out.gpu_util_known = util.available;
    out.gpu_util = util.percent;
  }
  if (!first.machine || !second.machine) return out;
  const double busy = static_cast<double>(second.machine->first - first.machine->first);
  const double total = static_cast<double>(second.machine->second - first.machine->second);
  const double wall = std::chrono::duration<double>(second.at - first.at).count();
  if (total <= 0.0 || wall <= 0.0) return out;
  const double machine_pct = busy / total * 100.0;
  const double own_pct = (second.own_seconds - first.own_seconds) / wall * 100.0;
  // The process's own time is a percentage of one processor, the machine's a percentage of all of
  // them, so it is divided down first. With 8 processors, 2.2 s of own time in 1.1 s is 200 %, a
  // share of 25 %; a machine at 60 % then leaves 35 % to others.
  const double own_share = own_pct / static_cast<double>(std::max<std::uint64_t>(out.processors, 1));
  // The two sources tick differently, so the difference can fall slightly below zero.
  const double others = std::clamp(machine_pct - own_share, 0.0, 100.0);
  out.cpu_known = std::isfinite(others);
  if (out.cpu_known) out.cpu_others = static_cast<float>(others);
  return out;
}

Verdict verdict(const LoadSample& s, std::uint64_t demand_mb) {
  // Memory is judged first: a model that does not fit is refused whatever the load figures say.
  if (s.gpu_known && s.free_vram_mb < demand_mb + kHeadroomMb) return Verdict::BusyVram;
  if (s.gpu_known && spare_mb(s.free_vram_mb, demand_mb) < kTightMb && s.gpu_util_known && s.gpu_util >= 95.0F)
    return Verdict::BusyGpu;
  if (!s.cpu_known) return Verdict::Room;
  // Both a high share and little absolute room are required, so large machines are not called busy
  // too soon. At 90 %, 16 processors still have 1.6 free and pass, while 8 have 0.8 and count as
  // busy. An unknown processor count gives Room.
  if (s.processors != 0 && s.cpu_others >= 90.0F &&
      (100.0 - s.cpu_others) * static_cast<double>(s.processors) / 100.0 < 1.5)
    return Verdict::BusyCpu;
  return Verdict::Room;
}

}  // namespace kavrel::asr::cloud::load_check

namespace kavrel::asr::tier_hook {

void notify_later() {
  // The deadline is fixed once, so a sleep that ends early only waits out the remainder.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
  notify();
}

}  // namespace kavrel::asr::tier_hook
