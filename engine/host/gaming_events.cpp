#include "engine/host/gaming_events.h"

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/log/log.h"

namespace kavrel::host {
namespace {

using json::Value;
namespace d = detection;

Value tagged(const char* type) { return Value{{"type", type}}; }

Value detection_json(const d::GameStarted& e) {
  Value v = tagged("game_started");
  v["game_id"] = e.game_id;
  v["display_name"] = e.display_name;
  v["process_name"] = e.process_name;
  v["pid"] = e.pid;
  return v;
}
Value detection_json(const d::GameStopped& e) {
  Value v = tagged("game_stopped");
  v["game_id"] = e.game_id;
  v["display_name"] = e.display_name;
  v["duration_secs"] = e.duration_secs;
  return v;
}
Value detection_json(const d::ProfileLoaded& e) {
  Value v = tagged("profile_loaded");
  v["game_id"] = e.game_id;
  v["npc_count"] = e.npc_count;
  v["load_time_ms"] = e.load_time_ms;
  return v;
}
Value detection_json(const d::ProfileUnloaded& e) {
  Value v = tagged("profile_unloaded");
  v["game_id"] = e.game_id;
  return v;
}
Value detection_json(const d::ManualOverrideSet& e) {
  Value v = tagged("manual_override_set");
  v["game_id"] = e.game_id;
  return v;
}
Value detection_json(const d::ManualOverrideCleared&) { return tagged("manual_override_cleared"); }
Value detection_json(const d::ServiceStarted& e) {
  Value v = tagged("service_started");
  v["poll_interval_ms"] = e.poll_interval_ms;
  return v;
}
Value detection_json(const d::ServiceStopped&) { return tagged("service_stopped"); }
Value detection_json(const d::DetectionError& e) {
  Value v = tagged("detection_error");
  v["message"] = e.message;
  return v;
}

const char* source_text(HotwordSource s) { return s == HotwordSource::Fresh ? "fresh" : "disk"; }
const char* source_text(ProfileSource s) { return s == ProfileSource::Download ? "download" : "disk"; }
const char* stage_text(ProfileLoadStage s) {
  switch (s) {
    case ProfileLoadStage::Check: return "check";
    case ProfileLoadStage::Download: return "download";
    case ProfileLoadStage::Load: break;
  }
  return "load";
}

}  // namespace

Value GameDetectionEvent::to_json() const {
  return std::visit([](const auto& e) { return detection_json(e); }, kind);
}

std::expected<void, std::string> emit_game_detection(EventSink& sink, const GameDetectionEvent& event) {
  return emit_with(sink, events::kGameDetectionEvent, event.to_json());
}

void emit_hotword_loading_started(EventSink& sink, const std::string& language, HotwordSource source) {
  emit(sink, events::kHotwordLoadingStarted, Value{{"language", language}, {"source", source_text(source)}});
}

void emit_hotword_loaded(EventSink& sink, const std::string& language, std::uint64_t hotword_count,
                         std::uint64_t load_time_ms) {
  emit(sink, events::kHotwordLoaded,
       Value{{"language", language}, {"hotwordCount", hotword_count}, {"loadTimeMs", load_time_ms}});
}

void emit_hotword_load_error(EventSink& sink, const std::string& language, const std::string& error) {
  emit(sink, events::kHotwordLoadError, Value{{"language", language}, {"error", error}, {"stage", "export"}});
}

void emit_profile_loading_started(EventSink& sink, const std::string& game_id, const std::string& language,
                                  ProfileSource source) {
  emit(sink, events::kProfileLoadingStarted,
       Value{{"game_id", game_id}, {"language", language}, {"source", source_text(source)}});
}

void emit_profile_load_error(EventSink& sink, const std::string& game_id, const std::string& language,
                             const std::string& error, ProfileLoadStage stage) {
  emit(sink, events::kProfileLoadError,
       Value{{"game_id", game_id}, {"language", language}, {"error", error}, {"stage", stage_text(stage)}});
}

void emit_gaming_mode_event(const runtime::BroadcastSender<json::Value>& channel, const SharedSinkSlot& host,
                            json::Value event) {
  // In-engine listeners first; with none the message is simply not kept.
  static_cast<void>(channel.send(event));
  host.with_sink([&](EventSink& sink) {
    if (auto sent = emit_with(sink, events::kGamingModeEvent, event); !sent)
      log::warn("Failed to emit gaming mode event: {}", sent.error());
    emit(sink, events::kNpcState, Value{{"kind", "event"}, {"event", event}});
  });
}

}  // namespace kavrel::host
