#pragma once
// Events of gaming mode, of the engine's game detection and of the loaders of
// hotword dictionaries and NPC voice profiles, as the host receives them.
//
//   "gaming-mode-event"     a gaming-mode event, tagged by "type"
//   "npc-state"             {"kind":"event","event": the same gaming-mode event}
//   "game-detection-event"  GameDetectionEvent::to_json
//   "hotword-loading-started", "hotword-loaded", "hotword-load-error", "profile-loading-started", "profile-load-error"
//
// Gaming mode itself keeps the event record and its broadcast channel; this
// file only fans an event already written as JSON out to both.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/json/value_fwd.h"
#include "core/runtime/broadcast.h"
#include "engine/host/event_sink.h"

namespace kavrel::host {

// ---- game detection ----------------------------------------------------------------------------

namespace detection {
struct GameStarted {
  std::string game_id, display_name, process_name;
  std::uint32_t pid = 0;
};
struct GameStopped {
  std::string game_id, display_name;
  std::uint64_t duration_secs = 0;
};
struct ProfileLoaded {
  std::string game_id;
  std::uint64_t npc_count = 0, load_time_ms = 0;
};
struct ProfileUnloaded {
  std::string game_id;
};
struct ManualOverrideSet {
  std::string game_id;
};
struct ManualOverrideCleared {};
struct ServiceStarted {
  std::uint64_t poll_interval_ms = 0;
};
struct ServiceStopped {};
struct DetectionError {
  std::string message;
};
}  // namespace detection

struct GameDetectionEvent {
  std::variant<detection::GameStarted, detection::GameStopped, detection::ProfileLoaded,
               detection::ProfileUnloaded, detection::ManualOverrideSet, detection::ManualOverrideCleared,
               detection::ServiceStarted, detection::ServiceStopped, detection::DetectionError>
      kind;

  // {"type": "game_started" | ..., then the kind's fields}.
  json::Value to_json() const;
};

// Emits "game-detection-event"; the error text of emit_with on failure (the detection service
// logs it as "Failed to emit game detection event: {error}").
std::expected<void, std::string> emit_game_detection(EventSink& sink, const GameDetectionEvent& event);

// ---- loading of hotword dictionaries and voice profiles ----------------------------------------

enum class HotwordSource { Fresh, Disk };
enum class ProfileSource { Download, Disk };
enum class ProfileLoadStage { Check, Download, Load };

void emit_hotword_loading_started(EventSink& sink, const std::string& language, HotwordSource source);
void emit_hotword_loaded(EventSink& sink, const std::string& language, std::uint64_t hotword_count,
                         std::uint64_t load_time_ms);
// "hotword-load-error": {"language", "error", "stage": "export"}.
void emit_hotword_load_error(EventSink& sink, const std::string& language, const std::string& error);
void emit_profile_loading_started(EventSink& sink, const std::string& game_id, const std::string& language,
                                  ProfileSource source);
void emit_profile_load_error(EventSink& sink, const std::string& game_id, const std::string& language,
                             const std::string& error, ProfileLoadStage stage);

// ---- gaming mode -------------------------------------------------------------------------------

// Fans a gaming-mode event out: first to the in-engine listeners of `channel` (nothing is kept
// when there are none), then, when `host` holds a sink, as "gaming-mode-event" and as
// "npc-state". The slot's read lock is held across both host emissions. A payload that cannot
// be written is logged at warning level and skipped.
void emit_gaming_mode_event(const runtime::BroadcastSender<json::Value>& channel, const SharedSinkSlot& host,
                            json::Value event);

}  // namespace kavrel::host
