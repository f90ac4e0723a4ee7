#include "engine/inference/gpu/gpu_probes.h"

#include <chrono>

#include "core/log/log.h"
#include "core/text/utf8.h"
#include "engine/host/time_source.h"
#include "engine/inference/shared_library.h"

namespace kavrel::inference::runtime {

namespace {

// The few NVML entry points the probes use (nvml.h, declared here by hand: the
// engine binds the library by name and ships no header of it).
using NvmlReturn = int;
using NvmlDevice = void*;
struct NvmlMemoryRecord {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};
struct NvmlUtilizationRecord {
  unsigned int gpu;
  unsigned int memory;
};
using InitFn = NvmlReturn (*)();
using ShutdownFn = NvmlReturn (*)();
using ErrorStringFn = const char* (*)(NvmlReturn);
using HandleByIndexFn = NvmlReturn (*)(unsigned int, NvmlDevice*);
using MemoryInfoFn = NvmlReturn (*)(NvmlDevice, NvmlMemoryRecord*);
using NameFn = NvmlReturn (*)(NvmlDevice, char*, unsigned int);
using UtilizationFn = NvmlReturn (*)(NvmlDevice, NvmlUtilizationRecord*);

class SystemNvml final : public NvmlLibrary {
 public:
  static std::unique_ptr<NvmlLibrary> open() {
    auto lib = SharedLibrary::open(std::string(kNvmlLibraryName));
    if (!lib) return nullptr;
    auto init = lib->function<InitFn>("nvmlInit_v2");
    auto shutdown = lib->function<ShutdownFn>("nvmlShutdown");
    auto error_string = lib->function<ErrorStringFn>("nvmlErrorString");
    auto by_index = lib->function<HandleByIndexFn>("nvmlDeviceGetHandleByIndex_v2");
    auto memory = lib->function<MemoryInfoFn>("nvmlDeviceGetMemoryInfo");
    auto name = lib->function<NameFn>("nvmlDeviceGetName");
    auto utilization = lib->function<UtilizationFn>("nvmlDeviceGetUtilizationRates");
    if (!init || !shutdown || !error_string || !by_index || !memory || !name || !utilization) return nullptr;
    if ((*init)() != 0) return nullptr;
    return std::unique_ptr<NvmlLibrary>(
        new SystemNvml(std::move(*lib), *shutdown, *error_string, *by_index, *memory, *name, *utilization));
  }

  ~SystemNvml() override { shutdown_(); }

  std::expected<void, std::string> device0() override {
    if (device_) return {};
    NvmlDevice device = nullptr;
    if (auto rc = by_index_(0, &device); rc != 0) return std::unexpected(error_text(rc));
    device_ = device;
    return {};
  }

  std::expected<GpuMemory, std::string> memory_info() override {
    if (auto d = device0(); !d) return std::unexpected(d.error());
    NvmlMemoryRecord m{};
    if (auto rc = memory_(device_, &m); rc != 0) return std::unexpected(error_text(rc));
    return GpuMemory{m.total, m.free, m.used};
  }

  std::expected<std::string, std::string> device_name() override {
    if (auto d = device0(); !d) return std::unexpected(d.error());
    char buffer[96] = {};
    if (auto rc = name_(device_, buffer, sizeof buffer); rc != 0) return std::unexpected(error_text(rc));
    buffer[sizeof buffer - 1] = '\0';
    return std::string(buffer);
  }

  std::expected<std::uint32_t, std::string> utilization() override {
    if (auto d = device0(); !d) return std::unexpected(d.error());
    NvmlUtilizationRecord u{};
    if (auto rc = utilization_(device_, &u); rc != 0) return std::unexpected(error_text(rc));
    return u.gpu;
  }

 private:
  SystemNvml(SharedLibrary lib, ShutdownFn shutdown, ErrorStringFn error_string, HandleByIndexFn by_index,
             MemoryInfoFn memory, NameFn name, UtilizationFn utilization)
      : lib_(std::move(lib)),
        shutdown_(shutdown),
        error_string_(error_string),
        by_index_(by_index),
        memory_(memory),
        name_(name),
        utilization_(utilization) {}

  std::string error_text(NvmlReturn rc) const {
    const char* text = error_string_(rc);
    return text ? std::string(text) : "NVML error " + std::to_string(rc);
  }

  SharedLibrary lib_;
  ShutdownFn shutdown_;
  ErrorStringFn error_string_;
  HandleByIndexFn by_index_;
  MemoryInfoFn memory_;
  NameFn name_;
  UtilizationFn utilization_;
  NvmlDevice device_ = nullptr;
};

constexpr std::size_t kGpuNameChars = 64;
constexpr std::int64_t kUtilizationRefreshMs = 1000;

}  // namespace

std::unique_ptr<NvmlLibrary> open_system_nvml() { return SystemNvml::open(); }

std::string cut_gpu_name(std::string_view name) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < name.size() && chars < kGpuNameChars; ++chars) {
    const auto len = text::utf8_sequence_length(reinterpret_cast<const unsigned char*>(name.data() + i),
                                                name.size() - i);
    i += len == 0 ? 1 : len;
  }
  return std::string(name.substr(0, i));
}

GpuProbes::GpuProbes(NvmlOpener opener, std::shared_ptr<const host::TimeSource> clock)
    : opener_(std::move(opener)), clock_(std::move(clock)) {}

GpuProbes::~GpuProbes() = default;

NvmlLibrary* GpuProbes::probe_instance() {
  std::call_once(probe_once_, [&] { probe_ = opener_(); });
  return probe_.get();
}

NvmlLibrary* GpuProbes::monitor_instance() {
  init_monitor();
  return monitor_.get();
}

std::optional<GpuMemory> GpuProbes::nvml_memory_info() {
  NvmlLibrary* nvml = probe_instance();
  if (!nvml) return std::nullopt;
  std::lock_guard lock(probe_call_lock_);
  if (auto device = nvml->device0(); !device) {
    log::warn("[VRAM] NVML device_by_index(0) failed: {}", device.error());
    return std::nullopt;
  }
  auto memory = nvml->memory_info();
  if (!memory) {
    log::warn("[VRAM] NVML memory_info failed: {}", memory.error());
    return std::nullopt;
  }
  return *memory;
}

std::optional<std::string> GpuProbes::gpu_name() {
  std::call_once(name_once_, [&] {
    NvmlLibrary* nvml = probe_instance();
    if (!nvml) return;
    std::lock_guard lock(probe_call_lock_);
    if (auto name = nvml->device_name()) name_ = cut_gpu_name(*name);
  });
  return name_;
}

void GpuProbes::init_monitor() {
  std::call_once(monitor_once_, [&] {
    auto nvml = opener_();
    if (!nvml) return;
    if (auto device = nvml->device0(); !device) {
      log::warn("Failed to get NVIDIA GPU device: {}", device.error());
      return;
    }
    auto name = nvml->device_name();
    log::info("NVML initialized: {}", name ? cut_gpu_name(*name) : std::string("unknown"));
    monitor_ = std::move(nvml);
  });
}

std::optional<GpuIdentity> GpuProbes::nvidia_gpu_identity() {
  std::call_once(identity_once_, [&] {
    NvmlLibrary* nvml = monitor_instance();
    if (!nvml) return;
    std::lock_guard lock(monitor_call_lock_);
    if (auto memory = nvml->memory_info()) identity_ = GpuIdentity{"NVIDIA GPU", memory->total >> 20};
  });
  return identity_;
}

bool GpuProbes::gpu_utilization_available() {
  NvmlLibrary* nvml = monitor_instance();
  if (!nvml) return false;
  std::lock_guard lock(monitor_call_lock_);
  return nvml->utilization().has_value();
}

GpuUtilization GpuProbes::gpu_utilization() {
  std::lock_guard lock(utilization_lock_);
  const std::int64_t now = clock_->monotonic().count();
  if (cached_utilization_ && now - cached_utilization_->first < kUtilizationRefreshMs) {
    return cached_utilization_->second;
  }
  GpuUtilization answer;
  if (NvmlLibrary* nvml = monitor_instance()) {
    std::lock_guard call(monitor_call_lock_);
    if (auto percent = nvml->utilization()) answer = {true, static_cast<float>(*percent)};
  }
  cached_utilization_.emplace(now, answer);
  return answer;
}

GpuProbes& process_gpu_probes() {
  // Never destroyed: probes may be read by threads that outlive static destruction.
  static auto* probes = new GpuProbes(open_system_nvml, host::system_time());
  return *probes;
}

namespace vram {
std::optional<GpuMemory> nvml_memory_info() { return process_gpu_probes().nvml_memory_info(); }
std::optional<std::string> gpu_name() { return process_gpu_probes().gpu_name(); }
std::optional<GpuIdentity> nvidia_gpu_identity() { return process_gpu_probes().nvidia_gpu_identity(); }
}  // namespace vram

namespace monitor {
void init_nvml() { process_gpu_probes().init_monitor(); }
bool gpu_utilization_available() { return process_gpu_probes().gpu_utilization_available(); }
GpuUtilization gpu_utilization() { return process_gpu_probes().gpu_utilization(); }
}  // namespace monitor

}  // namespace kavrel::inference::runtime
