/*
 * Two pressure flags, a count of cloud-only watches and an optional replacement probe live in
 * process-wide atomics, so setters take no lock. The answer is worked out afresh on each call,
 * cheapest source first, and the memory probe runs only when flags and count leave the matter
 * open.
 */
#include "engine/asr/cloud/gpu_memory_tight.h"

#include <atomic>

#include "engine/inference/gpu/gpu_probes.h"

namespace kavrel::asr::cloud::cloud_runtime {

namespace {

std::atomic<bool> g_recognition_pressure{false};
std::atomic<bool> g_synthesis_pressure{false};
std::atomic<FreeMemoryProbe> g_probe{nullptr};
std::atomic<std::size_t> g_cloud_only_watches{0};

std::optional<std::uint64_t> nvidia_free_mib() {
  auto memory = inference::runtime::process_gpu_probes().nvml_memory_info();
  if (!memory || memory->total == 0) return std::nullopt;
  return memory->free >> 20;
}

}  // namespace

void set_gpu_pressure(GpuPressure which, bool under_pressure) noexcept {
  (which == GpuPressure::recognition ? g_recognition_pressure : g_synthesis_pressure).store(under_pressure);
}

void set_free_memory_probe(FreeMemoryProbe probe) noexcept { g_probe.store(probe); }

void add_cloud_only_watches(int delta) noexcept {
  if (delta >= 0) {
    g_cloud_only_watches.fetch_add(static_cast<std::size_t>(delta));
  } else {
    // Each subtraction must match an earlier addition: the count is unsigned, and below zero it
    // would wrap to a huge value that reads as tight.
    g_cloud_only_watches.fetch_sub(static_cast<std::size_t>(-delta));
  }
}

std::size_t cloud_only_watches() noexcept { return g_cloud_only_watches.load(); }

bool gpu_memory_tight() {
  if (g_recognition_pressure.load() || g_synthesis_pressure.load()) return true;
  if (g_cloud_only_watches.load() > 0) return true;
  const FreeMemoryProbe probe = g_probe.load();
  const auto free_mib = probe != nullptr ? probe() : nvidia_free_mib();
  // A probe without a reading counts as not tight, and so does exactly 2048 MiB.
  return free_mib && *free_mib < kTightFreeMib;
}

}  // namespace kavrel::asr::cloud::cloud_runtime
