#pragma once
// GPU memory and utilisation read from the NVIDIA management library, loaded
// at run time by file name. Where the library is missing (no NVIDIA driver)
// every probe answers none or "unavailable" and logs nothing; callers fall
// back to their defaults.
//
// The library sits behind NvmlLibrary so that the GPU-present branches can be
// driven by a scripted library in tests. GpuProbes holds two lazily opened
// instances, as the engine uses them: one for the memory probe and the GPU
// name, one for the monitor (identity and utilisation). The free functions
// below use one process-wide GpuProbes over the real library.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::host {
class TimeSource;
}

namespace kavrel::inference::runtime {

inline constexpr std::string_view kNvmlLibraryName = "libnvidia-ml.so.1";

struct GpuMemory {
  std::uint64_t total = 0;  // bytes
  std::uint64_t free = 0;   // bytes
  std::uint64_t used = 0;   // bytes
  bool operator==(const GpuMemory&) const = default;
};

struct GpuIdentity {
  std::string name;              // always "NVIDIA GPU"
  std::uint64_t memory_mib = 0;  // total bytes >> 20
  bool operator==(const GpuIdentity&) const = default;
};

struct GpuUtilization {
  bool available = false;
  float percent = 0.0F;  // 0..100
};

// One initialised NVML instance bound to device 0 on demand. Errors are the
// library's own error texts.
class NvmlLibrary {
 public:
  virtual ~NvmlLibrary() = default;
  // Looks up device 0 (nvmlDeviceGetHandleByIndex(0)).
  virtual std::expected<void, std::string> device0() = 0;
  virtual std::expected<GpuMemory, std::string> memory_info() = 0;
  virtual std::expected<std::string, std::string> device_name() = 0;
  // GPU utilisation of device 0, percent.
  virtual std::expected<std::uint32_t, std::string> utilization() = 0;
};

// Opens and initialises the library; nullptr when it cannot be loaded or initialised.
using NvmlOpener = std::function<std::unique_ptr<NvmlLibrary>()>;

// dlopen(kNvmlLibraryName) and nvmlInit_v2; nullptr on any failure (the instance
// is shut down and closed when it goes).
std::unique_ptr<NvmlLibrary> open_system_nvml();

// A device name cut to at most 64 characters, never inside a UTF-8 sequence
// (an invalid byte counts as one character).
std::string cut_gpu_name(std::string_view name);

class GpuProbes {
 public:
  // `clock` supplies the monotonic time of the utilisation cache.
  GpuProbes(NvmlOpener opener, std::shared_ptr<const host::TimeSource> clock);
  ~GpuProbes();
  GpuProbes(const GpuProbes&) = delete;
  GpuProbes& operator=(const GpuProbes&) = delete;

  // Device 0's memory, or none ("[VRAM] ..." warnings on device or query errors).
  std::optional<GpuMemory> nvml_memory_info();
  // The device name (cut to 64 characters), computed once.
  std::optional<std::string> gpu_name();
  // ("NVIDIA GPU", MiB) when the monitor's instance reads device 0's memory; computed once.
  std::optional<GpuIdentity> nvidia_gpu_identity();
  // Opens the monitor's instance once ("NVML initialized: <name>" on success).
  void init_monitor();
  // True when the monitor's instance answers a utilisation query now.
  bool gpu_utilization_available();
  // Refreshed at most once a second; the cached answer is returned in between.
  GpuUtilization gpu_utilization();

 private:
  NvmlLibrary* probe_instance();
  NvmlLibrary* monitor_instance();

  NvmlOpener opener_;
  std::shared_ptr<const host::TimeSource> clock_;
  std::once_flag probe_once_;
  std::unique_ptr<NvmlLibrary> probe_;
  std::mutex probe_call_lock_;  // one query at a time on the probe's instance
  std::once_flag name_once_;
  std::optional<std::string> name_;
  std::once_flag monitor_once_;
  std::unique_ptr<NvmlLibrary> monitor_;
  std::mutex monitor_call_lock_;
  std::once_flag identity_once_;
  std::optional<GpuIdentity> identity_;
  std::mutex utilization_lock_;
  std::optional<std::pair<std::int64_t, GpuUtilization>> cached_utilization_;  // (monotonic ms, answer)
};

// The process's probes over the real library.
GpuProbes& process_gpu_probes();

namespace vram {
std::optional<GpuMemory> nvml_memory_info();
std::optional<std::string> gpu_name();
std::optional<GpuIdentity> nvidia_gpu_identity();
}  // namespace vram

namespace monitor {
void init_nvml();
bool gpu_utilization_available();
GpuUtilization gpu_utilization();
}  // namespace monitor

}  // namespace kavrel::inference::runtime
