#include "engine/pipeline/gpu/contention_monitor.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/log/log.h"
#include "engine/host/event_sink.h"

namespace kavrel::pipeline::gpu {
namespace {

json::Value number_or_null(const std::optional<std::uint32_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

ContentionMonitor::ContentionMonitor(ContentionPorts ports)
    : ports_(std::move(ports)),
      last_warning_(ports_.last_warning ? ports_.last_warning : &LastWarning::process()),
      detector_(last_warning_->get()) {}

std::optional<GameSnapshot> ContentionMonitor::current_game() const {
  if (!ports_.current_game) return std::nullopt;
  std::optional<GameSnapshot> game = ports_.current_game();
  if (game && game->process_id == 0) return std::nullopt;
  return game;
}

void ContentionMonitor::observe(std::uint64_t decode_ms, std::uint32_t stream, Instant now, host::EventSink* host) {
  std::optional<GpuContentionVerdict> verdict = detector_.observe(decode_ms, now);
  if (decode_ms != 0 && !detector_.warned()) detector_.note_gpu_sample(now, ports_.readings);
  if (!verdict) return;

  const std::optional<GameSnapshot> game = current_game();
  const bool on_gpu = ports_.stream_on_gpu ? ports_.stream_on_gpu(stream).value_or(false) : false;
  // Otherwise the figures are dropped; a later result may bring the verdict again.
  if (!on_gpu || !game || host == nullptr) return;

  detector_.mark_warned(now, *last_warning_);
  KLOG_WARN("[GPU-CONTENTION] recognizer stays slow while {} is running: warning the user", game->game_id);
  host::emit(*host, events::kGpuContentionWarning,
             json::Value{{"game_id", game->game_id},
                         {"game_name", game->display_name},
                         {"decode_ema_ms", verdict->decode_median_ms},
                         {"gpu_utilization_pct", number_or_null(verdict->gpu_utilization_pct)},
                         {"vram_free_mb", number_or_null(verdict->vram_free_mb)},
                         {"vram_total_mb", number_or_null(verdict->vram_total_mb)}});
}

}  // namespace kavrel::pipeline::gpu
