#include "engine/host/clip_sink.h"

#include <chrono>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/log/log.h"
#include "engine/host/event_sink.h"
#include "engine/host/host_hooks.h"
#include "engine/host/host_state.h"

namespace kavrel::host {

namespace {

constexpr std::uint64_t kActivityGapMs = 1000;

void emit_on(const std::shared_ptr<HostHooks>& hooks, std::string_view name, const json::Value& payload) {
  if (!hooks) return;
  HostEventSink sink(hooks);
  emit(sink, name, payload);
}

}  // namespace

std::uint64_t system_wall_ms() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

ClipSink::ClipSink(std::shared_ptr<HostHooks> hooks, WallClock wall_ms)
    : hooks_(std::move(hooks)), wall_ms_(wall_ms ? std::move(wall_ms) : WallClock(&system_wall_ms)) {}

std::shared_ptr<const std::atomic<bool>> ClipSink::collector_active() const {
  return collection_gate::collector_active_flag();
}

void ClipSink::activity() {
  const std::uint64_t now = wall_ms_();
  std::uint64_t last = last_activity_ms_.load(std::memory_order_acquire);
  const std::uint64_t elapsed = now >= last ? now - last : 0;
  if (elapsed < kActivityGapMs) return;
  // Another thread that sent in between wins; this call stays quiet.
  if (!last_activity_ms_.compare_exchange_strong(last, now, std::memory_order_acq_rel)) return;
  emit_on(hooks_, events::kSdkClipActivity, json::Value{{"at_ms", now}});
}

void ClipSink::discarded(std::string_view sample_ref) {
  emit_on(hooks_, events::kSdkClipDiscarded, json::Value{{"sample_ref", std::string(sample_ref)}});
}

void ClipSink::removed(std::string_view sample_ref) {
  emit_on(hooks_, events::kSdkClipRemoved, json::Value{{"sample_ref", std::string(sample_ref)}});
}

void ClipSink::put(AudioClip clip) {
  if (!hooks_) return;
  json::Value args = {{"language", std::move(clip.language)},
                      {"client_sample_ref", std::move(clip.client_sample_ref)},
                      {"confidence", nullptr}};
  if (std::isfinite(clip.confidence)) args["confidence"] = clip.confidence;
  if (!hooks_->call("clip_store.put", args, clip.audio)) KLOG_DEBUG("[CLIPS] the host did not take the clip");
}

}  // namespace kavrel::host
