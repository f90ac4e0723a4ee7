#pragma once
// Whether this machine is too loaded to run the local recognizer beside
// everything else: short of video memory, the GPU busy, or the processors
// saturated by other processes. The cloud-audio route asks it before it offers
// to move recognition off the machine.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace kavrel::asr::cloud::load_check {

struct LoadSample {
  bool gpu_known = false;
  std::uint64_t free_vram_mb = 0;  // MiB; meaningful when gpu_known
  bool gpu_util_known = false;
  float gpu_util = 0.0F;  // percent
  bool cpu_known = false;
  float cpu_others = 0.0F;      // percent of the whole machine used by other processes, 0..100
  std::uint64_t processors = 0;  // online processors; 0 when unknown
};

enum class Verdict : std::uint8_t { BusyVram = 0, BusyGpu = 1, BusyCpu = 2, Room = 3 };
// "busy_vram", "busy_gpu", "busy_cpu", "room".
std::string_view verdict_label(Verdict v) noexcept;

// Measures the machine for a recognizer that needs `demand_mb` of video memory. Blocks about
// 1.1 s (two processor samples apart), unless the GPU is already short of memory.
LoadSample measure(std::uint64_t demand_mb);
// Tests give the figures `measure` answers; none measures the machine again.
using Sampler = std::function<LoadSample(std::uint64_t demand_mb)>;
void set_sampler(std::optional<Sampler> sampler);

Verdict verdict(const LoadSample& sample, std::uint64_t demand_mb);

}  // namespace kavrel::asr::cloud::load_check

namespace kavrel::asr::tier_hook {
// A thread body: waits 2 s, then wakes the tier task (notify). Loaders start it on a thread of
// their own once their work is done.
void notify_later();
}  // namespace kavrel::asr::tier_hook
