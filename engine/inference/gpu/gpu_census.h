#pragma once
// The process-wide count of recognizer streams on a GPU provider, the GPU-upgrade
// epoch its releases advance, and the display texts of the execution provider
// and of a provider error.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::inference::gpu_provider {

std::uint64_t stream_census() noexcept;      // streams registered on a GPU provider now
std::uint64_t upgrade_epoch() noexcept;      // read with acquire ordering
// Adds 1 to the epoch and logs "[EP] GPU upgrade epoch -> N (reason)".
void bump_upgrade_epoch(std::string_view reason) noexcept;
// The epoch counter itself: the recognizer engine reads this one counter, so a
// model install and a GPU slot release both re-arm its builds.
std::atomic<std::uint64_t>& upgrade_epoch_counter() noexcept;

// One registered GPU stream; dropping it releases the slot exactly once.
class GpuStreamGuard {
 public:
  explicit GpuStreamGuard(std::string label) : label_(std::move(label)) {}
  ~GpuStreamGuard() { release(); }
  GpuStreamGuard(GpuStreamGuard&& other) noexcept : label_(std::move(other.label_)), armed_(other.armed_) {
    other.armed_ = false;
  }
  GpuStreamGuard& operator=(GpuStreamGuard&&) = delete;
  GpuStreamGuard(const GpuStreamGuard&) = delete;
  GpuStreamGuard& operator=(const GpuStreamGuard&) = delete;

 private:
  void release() noexcept;
  std::string label_;
  bool armed_ = true;
};

// A guard for "cuda" or "directml" (ASCII case ignored); none for any other provider.
std::optional<GpuStreamGuard> register_stream(std::string_view provider, std::string_view label);

// Test hook: puts the census back to `value`.
void set_stream_census_for_test(std::uint64_t value) noexcept;

}  // namespace kavrel::inference::gpu_provider

namespace kavrel::inference {

struct ExecutionProvider {
  enum class Tag : std::uint32_t { Cpu = 0, DirectMl = 1, Cuda = 2, CoreMl = 3 };
  Tag tag = Tag::Cpu;
  std::int64_t device = 0;  // DirectML: unsigned index, CUDA: signed index
  std::string text() const;
};

struct ProviderError {
  enum class Tag : std::uint32_t { OnnxRuntime = 0, Other = 1 };
  Tag tag = Tag::Other;
  std::string message;
  std::string text() const;
};

}  // namespace kavrel::inference
