/*
 * Gives the NPC filter's states, reasons, statistics and events their JSON form and sends events
 * to the host. The Describe specializations are compile-time tables: records list their keys with
 * pointers to members, and types with alternatives give a tag and a list of words. Smaller types
 * come first, because events contain them: a state change holds two states, an audio event a
 * reason, a statistics event the counters. emit_npc_filter_event writes an event to text, parses
 * that back, and hands the result to the sink on two channels.
 */
#include "engine/npc/filter_events.h"

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "engine/host/event_sink.h"

namespace kn = kavrel::npc;
namespace fs = kavrel::npc::filter_state;
namespace tr = kavrel::npc::translate_reason;
namespace fe = kavrel::npc::filter_event;
using kavrel::json::field;

template <>
struct kavrel::json::Describe<fs::EnabledGameActive> {
  static constexpr std::string_view name = "EnabledGameActive";
  // The key is a string of its own, so renaming the C++ member leaves the JSON unchanged, while
  // changing the string changes what readers must look for.
  static constexpr auto fields = std::tuple{field("loading", &fs::EnabledGameActive::loading)};
};
template <>
struct kavrel::json::Describe<fs::EnabledFiltering> {
  static constexpr std::string_view name = "EnabledFiltering";
  static constexpr auto fields = std::tuple{field("npc_count", &fs::EnabledFiltering::npc_count)};
};
// An explicit specialization has to be declared before the first use that would instantiate the
// template, so each macro line stays below the Describe it relies on.
KAVREL_JSON_DEFINE(fs::EnabledGameActive);
KAVREL_JSON_DEFINE(fs::EnabledFiltering);

template <>
struct kavrel::json::Describe<kn::NpcFilterState> {
  static constexpr std::string_view name = "NpcFilterState";
  static constexpr std::string_view tag = "state";
  // No word is tied to a type here, so position alone links a word to its state. A state inserted
  // in the middle needs its word in the same place.
  static constexpr std::array<std::string_view, 5> words = {"disabled", "enabled_no_game", "enabled_game_active",
                                                            "enabled_filtering", "enabled_no_profile"};
};
KAVREL_JSON_DEFINE(kn::NpcFilterState);

template <>
struct kavrel::json::Describe<tr::NotNpc> {
  static constexpr std::string_view name = "NotNpc";
  // Among the reasons, this is the one given a field table here; the other six words have none.
  static constexpr auto fields = std::tuple{field("confidence", &tr::NotNpc::confidence)};
};
KAVREL_JSON_DEFINE(tr::NotNpc);

template <>
struct kavrel::json::Describe<kn::TranslateReason> {
  static constexpr std::string_view name = "TranslateReason";
  static constexpr std::string_view tag = "reason";
  static constexpr std::array<std::string_view, 7> words = {"gaming_mode_disabled", "no_game_detected",
                                                            "no_npc_profile",       "not_npc",
                                                            "audio_too_short",      "audio_too_long",
                                                            "error_fallback"};
};
KAVREL_JSON_DEFINE(kn::TranslateReason);

template <>
struct kavrel::json::Describe<kn::NpcFilterStats> {
  using T = kn::NpcFilterStats;
  static constexpr std::string_view name = "NpcFilterStats";
  // These keys are camelCase, while the other records here use snake_case, so a reader of a
  // statistics event meets both styles.
  static constexpr auto fields = std::tuple{
      field("totalSegments", &T::total_segments),     field("npcDetected", &T::npc_detected),
      field("noiseSkipped", &T::noise_skipped),       field("translated", &T::translated),
      field("bypassed", &T::bypassed),                field("totalLatencyUs", &T::total_latency_us),
      field("sumNpcConfidence", &T::sum_npc_confidence), field("currentGame", &T::current_game),
      field("profileLoaded", &T::profile_loaded),     field("loadedNpcCount", &T::loaded_npc_count)};
};
KAVREL_JSON_DEFINE(kn::NpcFilterStats);

template <>
struct kavrel::json::Describe<fe::StateChanged> {
  static constexpr std::string_view name = "StateChanged";
  static constexpr auto fields =
      std::tuple{field("old_state", &fe::StateChanged::old_state), field("new_state", &fe::StateChanged::new_state)};
};
template <>
struct kavrel::json::Describe<fe::GameDetected> {
  static constexpr std::string_view name = "GameDetected";
  static constexpr auto fields =
      std::tuple{field("game_id", &fe::GameDetected::game_id), field("game_name", &fe::GameDetected::game_name)};
};
template <>
struct kavrel::json::Describe<fe::ProfileLoaded> {
  using T = fe::ProfileLoaded;
  static constexpr std::string_view name = "ProfileLoaded";
  static constexpr auto fields = std::tuple{field("game_id", &T::game_id), field("npc_count", &T::npc_count),
                                            field("load_time_ms", &T::load_time_ms)};
};
template <>
struct kavrel::json::Describe<fe::ProfileUnloaded> {
  static constexpr std::string_view name = "ProfileUnloaded";
  static constexpr auto fields = std::tuple{field("game_id", &fe::ProfileUnloaded::game_id)};
};
template <>
struct kavrel::json::Describe<fe::NpcDetected> {
  static constexpr std::string_view name = "NpcDetected";
  static constexpr auto fields =
      std::tuple{field("confidence", &fe::NpcDetected::confidence), field("message", &fe::NpcDetected::message)};
};
template <>
struct kavrel::json::Describe<fe::AudioTranslated> {
  static constexpr std::string_view name = "AudioTranslated";
  static constexpr auto fields = std::tuple{field("reason", &fe::AudioTranslated::reason)};
};
template <>
struct kavrel::json::Describe<fe::Error> {
  static constexpr std::string_view name = "Error";
  static constexpr auto fields =
      std::tuple{field("error", &fe::Error::error), field("fallback_to_bypass", &fe::Error::fallback_to_bypass)};
};
template <>
struct kavrel::json::Describe<fe::StatsUpdate> {
  static constexpr std::string_view name = "StatsUpdate";
  static constexpr auto fields = std::tuple{field("stats", &fe::StatsUpdate::stats)};
};
KAVREL_JSON_DEFINE(fe::StateChanged);
KAVREL_JSON_DEFINE(fe::GameDetected);
KAVREL_JSON_DEFINE(fe::ProfileLoaded);
KAVREL_JSON_DEFINE(fe::ProfileUnloaded);
KAVREL_JSON_DEFINE(fe::NpcDetected);
KAVREL_JSON_DEFINE(fe::AudioTranslated);
KAVREL_JSON_DEFINE(fe::Error);
KAVREL_JSON_DEFINE(fe::StatsUpdate);

template <>
struct kavrel::json::Describe<kn::NpcFilterEvent> {
  static constexpr std::string_view name = "NpcFilterEvent";
  static constexpr std::string_view tag = "type";
  // Ten words stand against eight event records above: `enabled` and `disabled` have no field
  // table. As with the states, the order of the list is what matches words to events.
  static constexpr std::array<std::string_view, 10> words = {
      "enabled",          "disabled",     "state_changed",    "game_detected", "profile_loaded",
      "profile_unloaded", "npc_detected", "audio_translated", "error",         "stats_update"};
};
KAVREL_JSON_DEFINE(kn::NpcFilterEvent);

namespace kavrel::npc {

void emit_npc_filter_event(host::EventSink& sink, const NpcFilterEvent& event) {
  auto text = json::to_text(event);
  if (!text) {
    KLOG_ERROR("[GAMING] could not write an NPC filter event: {}", text.error().text());
    return;
  }
  // The sink is given a JSON value, not text, so the text is parsed back. Either failure logs and
  // returns before the first emit, so an event that cannot be written reaches neither channel.
  const auto payload = json::parse(*text);
  if (!payload) {
    KLOG_ERROR("[GAMING] could not write an NPC filter event: {}", payload.error().text());
    return;
  }
  sink.emit(events::kGamingModeEvent, *payload);
  // The second channel gets the same payload wrapped: "kind" marks it as an event, and "event"
  // holds the whole object. Two pairs that each begin with a string make this braced list an
  // object, not an array.
  sink.emit(events::kNpcState, json::Value{{"kind", "event"}, {"event", *payload}});
}

}  // namespace kavrel::npc
