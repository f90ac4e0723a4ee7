#pragma once
// What the NPC filter reports to the host: its events, the states carried by a
// state change, why a line went to translation, and its counters, each as an
// internally tagged JSON object ("type", "state", "reason").

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json/io.h"

namespace kavrel::host {
class EventSink;
}

namespace kavrel::npc {

namespace filter_state {
struct Disabled {};
struct EnabledNoGame {};
struct EnabledGameActive {
  bool loading = false;  // the game's profile is being loaded
};
struct EnabledFiltering {
  std::uint32_t npc_count = 0;
};
struct EnabledNoProfile {};
}  // namespace filter_state

// "state": "disabled" | "enabled_no_game" | "enabled_game_active" | "enabled_filtering" | "enabled_no_profile"
using NpcFilterState = std::variant<filter_state::Disabled, filter_state::EnabledNoGame,
                                    filter_state::EnabledGameActive, filter_state::EnabledFiltering,
                                    filter_state::EnabledNoProfile>;

namespace translate_reason {
struct GamingModeDisabled {};
struct NoGameDetected {};
struct NoNpcProfile {};
struct NotNpc {
  float confidence = 0.0F;  // how strongly the line was judged not to be a character's
};
struct AudioTooShort {};
struct AudioTooLong {};
struct ErrorFallback {};
}  // namespace translate_reason

// "reason": "gaming_mode_disabled" | "no_game_detected" | "no_npc_profile" | "not_npc" |
//           "audio_too_short" | "audio_too_long" | "error_fallback"
using TranslateReason = std::variant<translate_reason::GamingModeDisabled, translate_reason::NoGameDetected,
                                     translate_reason::NoNpcProfile, translate_reason::NotNpc,
                                     translate_reason::AudioTooShort, translate_reason::AudioTooLong,
                                     translate_reason::ErrorFallback>;

// The counters, with camel-case keys.
struct NpcFilterStats {
  std::uint64_t total_segments = 0;    // lines judged
  std::uint64_t npc_detected = 0;      // lines judged character lines
  std::uint64_t noise_skipped = 0;     // lines skipped as noise
  std::uint64_t translated = 0;        // lines passed on to translation
  std::uint64_t bypassed = 0;          // lines passed on unjudged
  std::uint64_t total_latency_us = 0;  // time spent judging
  double sum_npc_confidence = 0.0;     // over the character lines
  std::optional<std::string> current_game;  // null when none
  bool profile_loaded = false;
  std::uint32_t loaded_npc_count = 0;
  bool operator==(const NpcFilterStats&) const = default;
};

namespace filter_event {
struct Enabled {};
struct Disabled {};
struct StateChanged {
  NpcFilterState old_state;
  NpcFilterState new_state;
};
struct GameDetected {
  std::string game_id;
  std::string game_name;
};
struct ProfileLoaded {
  std::string game_id;
  std::uint32_t npc_count = 0;
  std::uint64_t load_time_ms = 0;
};
struct ProfileUnloaded {
  std::string game_id;
};
struct NpcDetected {
  float confidence = 0.0F;
  std::string message;  // "Game voice line filtered" for a filtered game-stream line
};
struct AudioTranslated {
  TranslateReason reason;
};
struct Error {
  std::string error;
  bool fallback_to_bypass = false;  // the filter now passes lines unjudged
};
struct StatsUpdate {
  NpcFilterStats stats;
};
}  // namespace filter_event

// "type": "enabled" | "disabled" | "state_changed" | "game_detected" | "profile_loaded" |
//         "profile_unloaded" | "npc_detected" | "audio_translated" | "error" | "stats_update"
using NpcFilterEvent =
    std::variant<filter_event::Enabled, filter_event::Disabled, filter_event::StateChanged,
                 filter_event::GameDetected, filter_event::ProfileLoaded, filter_event::ProfileUnloaded,
                 filter_event::NpcDetected, filter_event::AudioTranslated, filter_event::Error,
                 filter_event::StatsUpdate>;

// Sends `event` as "gaming-mode-event" and, wrapped {"kind": "event", "event": ...},
// as "npc-state". An event that cannot be written (text that is not UTF-8) is
// logged and nothing is sent.
void emit_npc_filter_event(host::EventSink& sink, const NpcFilterEvent& event);

}  // namespace kavrel::npc

KAVREL_JSON_DECLARE(kavrel::npc::filter_state::EnabledGameActive);
KAVREL_JSON_DECLARE(kavrel::npc::filter_state::EnabledFiltering);
KAVREL_JSON_DECLARE(kavrel::npc::NpcFilterState);
KAVREL_JSON_DECLARE(kavrel::npc::translate_reason::NotNpc);
KAVREL_JSON_DECLARE(kavrel::npc::TranslateReason);
KAVREL_JSON_DECLARE(kavrel::npc::NpcFilterStats);
KAVREL_JSON_DECLARE(kavrel::npc::filter_event::StateChanged);
KAVREL_JSON_DECLARE(kavrel::npc::filter_event::GameDetected);
KAVREL_JSON_DECLARE(kavrel::npc::filter_event::ProfileLoaded);
KAVREL_JSON_DECLARE(kavrel::npc::filter_event::ProfileUnloaded);
KAVREL_JSON_DECLARE(kavrel::npc::filter_event::NpcDetected);
KAVREL_JSON_DECLARE(kavrel::npc::filter_event::AudioTranslated);
KAVREL_JSON_DECLARE(kavrel::npc::filter_event::Error);
KAVREL_JSON_DECLARE(kavrel::npc::filter_event::StatsUpdate);
KAVREL_JSON_DECLARE(kavrel::npc::NpcFilterEvent);
