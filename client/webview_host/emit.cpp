#include "client/webview_host/emit.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "client/session_state/session_state.h"
#include "core/contract/enums.h"
#include "core/contract/events.h"
#include "core/log/log.h"
#include "platform/shell/host.h"

namespace kavrel::client {

namespace {

using Json = nlohmann::json;

std::optional<Json> parse(std::string_view text) {
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The payload as compact JSON for a log line (the raw text when it is not JSON).
std::string compact(std::string_view text) {
  auto value = parse(text);
  return value ? value->dump() : std::string(text);
}

}  // namespace

WebviewEmitter::WebviewEmitter(AppHandle& app, EmitReactions reactions)
    : app_(app), reactions_(std::move(reactions)) {}

void WebviewEmitter::attach_session_state(SessionStateManager* state) noexcept {
  session_.store(state, std::memory_order_release);
}

void WebviewEmitter::emit(std::string_view name, std::string_view payload_json) {
  if (name == events::kGamingModeEvent || name == events::kGamingModeStateChanged) return;
  if (name != events::kNpcState) {
    emit_to_webview(name, payload_json);
    return;
  }
  auto value = parse(payload_json);
  if (value && value->is_object()) {
    auto kind = value->find("kind");
    if (kind != value->end() && kind->is_string()) {
      const auto& word = kind->get_ref<const std::string&>();
      if (word == "event" && value->contains("event")) {
        emit_to_webview(events::kGamingModeEvent, (*value)["event"].dump());
        return;
      }
      if (word == "status" && value->contains("status")) {
        emit_to_webview(events::kGamingModeStateChanged, (*value)["status"].dump());
        return;
      }
    }
  }
  KLOG_WARN("[GAMING] unknown npc-state payload: {}", compact(payload_json));
}

void WebviewEmitter::emit_to_webview(std::string_view name, std::string_view payload_json) {
  if (name == events::kGameDetectionEvent) {
    if (reactions_.game_tracker) reactions_.game_tracker(payload_json);
  } else if (name == events::kSessionPhase) {
    update_session_state(payload_json);
  } else if (name == events::kGamingOverlayActive) {
    if (session_.load(std::memory_order_acquire) != nullptr) {
      auto value = parse(payload_json);
      if (value && value->is_boolean()) {
        if (reactions_.overlay_enforcement) reactions_.overlay_enforcement(value->get<bool>());
      } else {
        KLOG_WARN("[OVERLAY] unknown gaming-overlay-active payload: {}", compact(payload_json));
      }
    }
  }
  deliver(name, payload_json);
}

void WebviewEmitter::deliver(std::string_view name, std::string_view payload_json) {
  auto delivered = platform::shell::valid_event_name(name) ? app_.emit_all(name, payload_json)
                                          : std::expected<void, std::string>(std::unexpected(
                                                "event name must include only alphanumeric characters, `-`, `/`, "
                                                "`:` and `_`"));
  if (!delivered) KLOG_WARN("Failed to emit '{}': {}", name, delivered.error());
  if (reactions_.broker) reactions_.broker(name, payload_json);
}

void WebviewEmitter::update_session_state(std::string_view payload_json) {
  SessionStateManager* state = session_.load(std::memory_order_acquire);
  if (state == nullptr) return;
  auto value = parse(payload_json);
  if (value && value->is_object() && reactions_.voice_out_session_ended) {
    auto phase = value->find("phase");
    if (phase != value->end()) {
      auto word = json::from_value<ops::SessionPhase>(*phase);
      if (word && *word == ops::SessionPhase::Idle) reactions_.voice_out_session_ended();
    }
  }
  PhaseOutcome outcome = value ? apply_session_phase(*state, *value) : PhaseOutcome{};
  if (!outcome.known) {
    KLOG_WARN("[SESSION] unknown session-phase payload: {}", compact(payload_json));
    return;
  }
  if (outcome.changed) publish_session_state(*outcome.changed);
}

void WebviewEmitter::publish_session_state(const SessionStateSnapshot& changed) {
  KLOG_INFO("{}", session_state_log_line(changed));
  std::string payload = session_state_payload(changed);
  auto delivered = app_.emit_all(events::kSessionStateChanged, payload);
  if (!delivered) KLOG_WARN("Failed to emit '{}': {}", events::kSessionStateChanged, delivered.error());
  if (reactions_.broker) reactions_.broker(events::kSessionStateChanged, payload);
}

}  // namespace kavrel::client
