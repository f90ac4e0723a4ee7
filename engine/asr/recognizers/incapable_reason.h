#pragma once
// Why this machine cannot run a local recognition tier, and the display names
// of ONNX Runtime's execution-provider kinds.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel::asr {

inline constexpr std::uint64_t kLocalTierBytesNeeded = 3'221'225'472;  // 3 GiB, printed 3.2 GB
inline constexpr std::uint64_t kBusyGpuTotalBytes = 4'831'838'208;     // 4.5 GiB

struct IncapableReason {
  enum class Kind : std::uint8_t { MissingComponents, Memory, DeviceUnsupported, DeveloperForced };
  Kind kind = Kind::MissingComponents;
  std::uint8_t memory_kind = 0;  // Memory only; no text shows it
  std::uint64_t available_bytes = 0;
  std::uint64_t gpu_total_bytes = 0;  // 0: no GPU total known

  std::string text() const;
  // "no_runtime", "gpu_busy", "low_vram", "no_gpu", "forced_cpu".
  std::string_view code() const noexcept;
};

enum class OrtEpKind : std::uint8_t { Cuda, TensorRt, DirectMl, CoreMl, Cpu };
std::string_view ort_ep_name(OrtEpKind kind) noexcept;

}  // namespace kavrel::asr
