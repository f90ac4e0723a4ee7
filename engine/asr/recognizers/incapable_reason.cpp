/*
 * Turns the reason a machine cannot run the local tier into a sentence or a short code, and names
 * ONNX Runtime provider kinds. For memory, text() and code() compare the GPU total with the same
 * threshold, so they agree on whether a GPU is busy or too small.
 */
#include "engine/asr/recognizers/incapable_reason.h"

#include <fmt/core.h>

namespace kavrel::asr {
namespace {

// Decimal gigabytes with one decimal.
std::string gigabytes(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1e9); }

}  // namespace

std::string IncapableReason::text() const {
  const std::string needed = gigabytes(kLocalTierBytesNeeded);
  switch (kind) {
    case Kind::MissingComponents: return "required components are missing";
    case Kind::DeviceUnsupported: return "this device does not meet the requirements";
    case Kind::DeveloperForced: return "forced by a developer setting";
    case Kind::Memory:
      // The larger total must be tested first, as the next test would match it too. With 8e9 bytes
      // in total and 1.5e9 available, the text says 1.5 GB of 8.0 GB is free.
      if (gpu_total_bytes >= kBusyGpuTotalBytes) {
        return "the GPU is busy: only " + gigabytes(available_bytes) + " GB of its " + gigabytes(gpu_total_bytes) +
               " GB is free, and " + needed + " GB is needed";
      }
      if (gpu_total_bytes > 0) {
        return "this GPU has only " + gigabytes(gpu_total_bytes) + " GB, too little to keep " + needed +
               " GB free for this tier";
      }
      return "this device has " + gigabytes(available_bytes) + " GB available of the " + needed + " GB needed";
  }
  return {};
}

std::string_view IncapableReason::code() const noexcept {
  switch (kind) {
    case Kind::MissingComponents: return "no_runtime";
    // An unknown total (0) also gives "low_vram", while text() then speaks of the device.
    case Kind::Memory: return gpu_total_bytes >= kBusyGpuTotalBytes ? "gpu_busy" : "low_vram";
    case Kind::DeviceUnsupported: return "no_gpu";
    case Kind::DeveloperForced: return "forced_cpu";
  }
  return "no_runtime";
}

std::string_view ort_ep_name(OrtEpKind kind) noexcept {
  switch (kind) {
    case OrtEpKind::Cuda: return "CUDA";
    case OrtEpKind::TensorRt: return "TensorRT";
    case OrtEpKind::DirectMl: return "DirectML";
    case OrtEpKind::CoreMl: return "CoreML";
    case OrtEpKind::Cpu: return "CPU";
  }
  return "CPU";
}

}  // namespace kavrel::asr
