#include "engine/pipeline/core/pipeline_tasks.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "engine/pipeline/loop/router_input.h"

namespace kavrel::pipeline {

namespace {

bool stop_raised(const StopFlag& stopped) { return stopped && stopped->load(std::memory_order_acquire); }

std::uint64_t wall_now(const std::function<std::uint64_t()>& wall_ms) {
  if (wall_ms) return wall_ms();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void notify_unexpected_end(const std::shared_ptr<host::EventSink>& host, std::string_view message,
                           const std::function<std::uint64_t()>& wall_ms) {
  if (host) host::emit(*host, "system-notification", pipeline_error_notice(message, wall_now(wall_ms)));
}

}  // namespace

void StopGatedSink::emit(std::string_view name, const json::Value& payload) {
  if (stop_raised(stopped_)) return;
  inner_->emit(name, payload);
}

json::Value pipeline_error_notice(std::string_view message, std::uint64_t timestamp_ms) {
  return json::Value{{"id", "pipeline-error"},
                     {"timestamp", timestamp_ms},
                     {"notificationType", "error"},
                     {"message", message},
                     {"detail", "pipeline_error_detail"},
                     {"autoDismiss", true}};
}

boost::asio::awaitable<void> run_router_task(runtime::Runtime& rt, RouterTaskInputs in, TaskMode mode) {
  co_await audio::router::run_tick_task(rt, in.router, std::chrono::milliseconds(audio::kTickMs),
                                        in.now ? in.now : audio::PipelineAudioRouter::Now(audio::RouterClock::now),
                                        in.sleep_until);
  if (stop_raised(in.stopped)) co_return;
  if (mode == TaskMode::Headless) {
    KLOG_ERROR("[PCM] Router task exited unexpectedly");
    co_return;
  }
  KLOG_ERROR("[ROUTER] Audio router task exited unexpectedly");
  notify_unexpected_end(in.host, "pipeline_audio_error", in.wall_ms);
}

boost::asio::awaitable<void> run_result_task(ResultTaskInputs in, TaskMode mode) {
  const bool headless = mode == TaskMode::Headless;
  KLOG_INFO("{}", headless ? "[PCM] ASR processing task started" : "[ASR-MT] ASR result processing task started");
  {
    loop::ResultLoop loop(std::move(in.loop));
    co_await loop::run_from_router(loop, std::move(in.results), in.stopped);
  }
  if (stop_raised(in.stopped)) {
    if (!headless) KLOG_INFO("[ASR-MT] ASR result processing task stopped (normal shutdown)");
    co_return;
  }
  if (headless) {
    KLOG_ERROR("[PCM] ASR processing task exited unexpectedly");
    co_return;
  }
  KLOG_ERROR("[ASR-MT] ASR result processing task exited unexpectedly");
  notify_unexpected_end(in.host, "pipeline_processing_error", in.wall_ms);
}

}  // namespace kavrel::pipeline
