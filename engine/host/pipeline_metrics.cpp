#include "engine/host/pipeline_metrics.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace kavrel::host::pipeline_metrics {

namespace {

class Dropped final : public PipelineMetrics {
 public:
  void speech(std::uint32_t, std::uint32_t) noexcept override {}
  void asr_final(std::string_view, std::uint64_t, std::uint32_t) noexcept override {}
  void final_emitted(std::string_view) noexcept override {}
  void mt(MtEngine, std::uint64_t, std::optional<std::uint32_t>) noexcept override {}
  void trigger_to_mt(std::chrono::steady_clock::time_point) noexcept override {}
  void translation(std::uint32_t, std::optional<std::string_view>, std::optional<std::string_view>) noexcept override {}
  void cloud_assist(std::uint32_t, std::uint64_t) noexcept override {}
  void voice_out(std::uint64_t) noexcept override {}
  void voice_out_with_audio(std::uint64_t, std::uint64_t) noexcept override {}
};

Dropped g_dropped;
std::mutex g_install_lock;
// Held for the life of the process once set; read without the lock.
std::shared_ptr<PipelineMetrics>* g_owner = nullptr;
std::atomic<PipelineMetrics*> g_installed{nullptr};

}  // namespace

bool install(std::shared_ptr<PipelineMetrics> sink) {
  if (!sink) return false;
  std::lock_guard lock(g_install_lock);
  if (g_owner) return false;
  // Deliberately never freed: measurements may arrive from threads that
  // outlive static destruction.
  g_owner = new std::shared_ptr<PipelineMetrics>(std::move(sink));
  g_installed.store(g_owner->get(), std::memory_order_release);
  return true;
}

PipelineMetrics& current() noexcept {
  PipelineMetrics* installed = g_installed.load(std::memory_order_acquire);
  return installed ? *installed : g_dropped;
}

}  // namespace kavrel::host::pipeline_metrics
