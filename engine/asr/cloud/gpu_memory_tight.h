#pragma once
// Whether the GPU is short of memory for another model: the split synthesis
// route serves the voice language model remotely while it is, and starts no
// local load. Two process-wide pressure flags (set by the GPU users that ran
// into memory trouble) or a video-memory probe under 2048 MB free make it tight.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kavrel::asr::cloud::cloud_runtime {

enum class GpuPressure : std::uint8_t { recognition, synthesis };

inline constexpr std::uint64_t kTightFreeMib = 2048;

void set_gpu_pressure(GpuPressure which, bool under_pressure) noexcept;
// Free video memory as the probe reads it, in MiB; none without a readable GPU.
using FreeMemoryProbe = std::optional<std::uint64_t> (*)();
// Replaces the probe (tests); null restores the process's NVIDIA probe.
void set_free_memory_probe(FreeMemoryProbe probe) noexcept;

// Live cloud-only watch states: the cloud-only route runs, so the GPU memory is spoken for.
void add_cloud_only_watches(int delta) noexcept;
std::size_t cloud_only_watches() noexcept;

// A pressure flag is set, a cloud-only watch lives, or the probe reads under kTightFreeMib free.
bool gpu_memory_tight();

}  // namespace kavrel::asr::cloud::cloud_runtime
