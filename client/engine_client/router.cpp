#include "client/engine_client/router.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "client/engine_client/engine_client.h"
#include "client/engine_client/op_errors.h"
#include "core/contract/events.h"
#include "core/json/io.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"

namespace kavrel::client::engine_client {

namespace {

const std::string* string_field(const json::Value& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

boost::asio::awaitable<void> refresh_rejected_token(std::shared_ptr<auth::AccountTokens> tokens) {
  auto token = co_await tokens->get_valid_token();
  if (token)
    KLOG_INFO("[ENGINE] the server rejected the token; refreshed");
  else
    KLOG_WARN("[ENGINE] the server rejected the token; refresh failed: {}", token.error());
}

void token_rejected(const HostSeams& seams) {
  if (!seams.tokens->expire_token_now(std::chrono::system_clock::now())) return;  // signed out
  if (!seams.runtime) return;
  auto refresh = refresh_rejected_token(seams.tokens);
  seams.runtime->spawn(std::move(refresh)).detach();  // not awaited
}

// The table's action. True when the event then goes on to the webview.
bool consume(const RouterContext& ctx, std::string_view name, const json::Value& payload) {
  const HostSeams& seams = *ctx.seams;
  collection::Collector& collector = *seams.collector;
  const bool records = collector.records_active.load(std::memory_order_relaxed);
  if (name == events::kSdkOpResult) {
    resolve_op_result(*ctx.pending, payload);
    return false;
  }
  if (name == events::kNpcState) {
    collector.note_npc_state(payload);
    return true;
  }
  if (name == events::kAsrResult) {
    collector.note_asr_result(payload);
    return true;
  }
  if (name == events::kTranslationResult) {
    collector.note_translation(payload);
    return true;
  }
  if (name == events::kSessionPhase) {
    collector.note_session_phase(payload);
    return true;
  }
  if (name == events::kUtteranceRecord) {
    seams.on_utterance_record(payload);
    return false;
  }
  if (name == events::kSdkTrainingSample) {
    if (!records) training_sample::queue_engine_sample(seams.outlet.get(), payload);
    return false;
  }
  if (name == events::kSdkTrainingSampleId) {
    if (records) return false;
    const std::string* u = string_field(payload, "utterance_id");
    const std::string* s = string_field(payload, "sample_id");
    if (u && s) collection::feedback_registry::record(*u, *s);
    return false;
  }
  if (name == events::kSdkClipRemoved) {
    if (records) return false;
    if (const std::string* ref = string_field(payload, "sample_ref")) seams.clip_store->remove_clip(*ref);
    return false;
  }
  if (name == events::kSdkClipDiscarded) {
    if (records) return false;
    if (const std::string* ref = string_field(payload, "sample_ref"))
      seams.clip_store->signals()->mark_discarded(*ref);
    return false;
  }
  if (name == events::kSdkClipActivity) {
    seams.clip_store->signals()->last_activity.store(audio::now_secs(), std::memory_order_relaxed);
    return false;
  }
  if (name == events::kSdkTelemetry) {
    seams.services.telemetry->read(payload);
    return false;
  }
  if (name == events::kSdkOcrFrame) {
    seams.services.ocr_host->observe_frame(payload);
    return false;
  }
  if (name == events::kSdkOcrSession) {
    seams.services.ocr_host->on_engine_event(payload);
    return false;
  }
  if (name == events::kSdkTokenInvalidated) {
    token_rejected(seams);
    return false;
  }
  if (name == events::kAudioDevicesChanged) {
    seams.services.device_changed();
    return true;
  }
  return true;
}

}  // namespace

void route_event(const RouterContext& ctx, std::string_view name, std::string_view payload_json) {
  auto parsed = json::parse(payload_json);
  if (!parsed) {
    KLOG_WARN("[ENGINE] event {}: unreadable payload: {}", name, parsed.error().text());
    return;
  }
  const json::Value& payload = *parsed;
  if (!consume(ctx, name, payload)) return;
  const HostSeams& seams = *ctx.seams;
  if (name != events::kAudioDevicesChanged && seams.services.voice_out->route_event(name, payload)) return;
  if (const Emitter* emit = seams.emitter()) (*emit)(name, payload_json);
}

}  // namespace kavrel::client::engine_client
