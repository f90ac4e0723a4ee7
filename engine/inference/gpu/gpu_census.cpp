#include "engine/inference/gpu/gpu_census.h"

#include <atomic>
#include <cctype>

#include "core/log/log.h"

namespace kavrel::inference::gpu_provider {
namespace {

std::atomic<std::uint64_t> g_stream_census{0};
std::atomic<std::uint64_t> g_upgrade_epoch{0};
constexpr std::uint64_t kGpuStreamCeiling = 3;

bool is_gpu_provider(std::string_view name) {
  auto equals = [&](std::string_view want) {
    if (name.size() != want.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(name[i])) != want[i]) return false;
    }
    return true;
  };
  return equals("cuda") || equals("directml");
}

}  // namespace

std::uint64_t stream_census() noexcept { return g_stream_census.load(std::memory_order_acquire); }
std::uint64_t upgrade_epoch() noexcept { return g_upgrade_epoch.load(std::memory_order_acquire); }
std::atomic<std::uint64_t>& upgrade_epoch_counter() noexcept { return g_upgrade_epoch; }

void bump_upgrade_epoch(std::string_view reason) noexcept {
  const std::uint64_t epoch = g_upgrade_epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
  log::info("[EP] GPU upgrade epoch -> {} ({})", epoch, reason);
}

std::optional<GpuStreamGuard> register_stream(std::string_view provider, std::string_view label) {
  if (!is_gpu_provider(provider)) return std::nullopt;
  const std::uint64_t count = g_stream_census.fetch_add(1, std::memory_order_acq_rel) + 1;
  log::info("[EP] GPU stream registered ({}): {} active{}", label, count,
            count > kGpuStreamCeiling ? " [over ceiling - expected only while an in-place rebuild overlaps]" : "");
  return GpuStreamGuard{std::string{label}};
}

void GpuStreamGuard::release() noexcept {
  if (!armed_) return;
  armed_ = false;
  std::uint64_t previous = g_stream_census.load(std::memory_order_acquire);
  while (!g_stream_census.compare_exchange_weak(previous, previous == 0 ? 0 : previous - 1,
                                                std::memory_order_acq_rel)) {
  }
  if (previous == 0) {
    log::warn("[EP] GPU stream released ({}) with an empty census - register/release are unbalanced (census clamped at 0)",
              label_);
  }
  log::info("[EP] GPU stream released ({}): {} active", label_, previous == 0 ? 0 : previous - 1);
  bump_upgrade_epoch("gpu slot released");
}

void set_stream_census_for_test(std::uint64_t value) noexcept { g_stream_census.store(value); }

}  // namespace kavrel::inference::gpu_provider

namespace kavrel::inference {

std::string ExecutionProvider::text() const {
  switch (tag) {
    case Tag::Cpu: return "CPU";
    case Tag::DirectMl: return "DirectML (GPU " + std::to_string(static_cast<std::uint32_t>(device)) + ")";
    case Tag::Cuda: return "CUDA (GPU " + std::to_string(static_cast<std::int32_t>(device)) + ")";
    case Tag::CoreMl: return "CoreML";
  }
  return "CPU";
}

std::string ProviderError::text() const {
  return tag == Tag::OnnxRuntime ? "ONNX Runtime error: " + message : message;
}

}  // namespace kavrel::inference
