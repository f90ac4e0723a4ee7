/*
 * Checks the JSON form of the NPC filter's events and how they reach the host. A table pairs
 * events with their exact expected JSON; each is written, compared, read back and written again,
 * so writer and reader are held to the same tags and keys. A recording sink then shows that one
 * event goes out under two names, or not at all when it cannot be written.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/contract/events.h"
#include "engine/host/event_sink.h"
#include "engine/npc/filter_events.h"

namespace kavrel::npc {
namespace {

namespace fe = filter_event;
namespace st = filter_state;

// Serialises through the production writer and parses the result, so comparisons ignore key order
// and spacing. On failure it records the error and returns a JSON null, which matches no expected
// object, instead of letting the parse throw.
nlohmann::json written(const NpcFilterEvent& event) {
  auto text = json::to_text(event);
  EXPECT_TRUE(text) << text.error().text();
  return nlohmann::json::parse(text.value_or("null"));
}

TEST(NpcFilterEvents, EveryEventWritesItsTagAndKeys) {
  // The game fields are left unset, so this copy covers the defaults: a null currentGame, no
  // loaded profile and zero loaded NPCs.
  NpcFilterStats stats;
  stats.total_segments = 5;
  stats.npc_detected = 2;
  stats.noise_skipped = 1;
  stats.translated = 2;
  stats.bypassed = 0;
  stats.total_latency_us = 1234;
  stats.sum_npc_confidence = 1.5;

  NpcFilterStats in_game = stats;
  in_game.current_game = "valorant";
  in_game.profile_loaded = true;
  in_game.loaded_npc_count = 12;

  // Statistics use camelCase keys, while the events that wrap them use snake_case.
  const nlohmann::json stats_json = {{"totalSegments", 5}, {"npcDetected", 2},         {"noiseSkipped", 1},
                                     {"translated", 2},    {"bypassed", 0},            {"totalLatencyUs", 1234},
                                     {"sumNpcConfidence", 1.5}, {"currentGame", nullptr}, {"profileLoaded", false},
                                     {"loadedNpcCount", 0}};
  // Starts from a copy so that only the three game fields differ between the two statistics cases.
  nlohmann::json in_game_json = stats_json;
  in_game_json["currentGame"] = "valorant";
  in_game_json["profileLoaded"] = true;
  in_game_json["loadedNpcCount"] = 12;

  // The confidences 0.75 and 0.25 are exact in binary, so a float written as JSON and parsed as
  // double still compares equal. A value such as 0.1 could differ here. States and reasons are
  // tagged objects of their own, so even one without data is written as {"state": "disabled"}, not
  // as a bare string.
  const std::vector<std::pair<NpcFilterEvent, nlohmann::json>> cases = {
      {fe::Enabled{}, {{"type", "enabled"}}},
      {fe::Disabled{}, {{"type", "disabled"}}},
      {fe::StateChanged{st::EnabledGameActive{true}, st::EnabledFiltering{12}},
       {{"type", "state_changed"},
        {"old_state", {{"state", "enabled_game_active"}, {"loading", true}}},
        {"new_state", {{"state", "enabled_filtering"}, {"npc_count", 12}}}}},
      {fe::StateChanged{st::Disabled{}, st::EnabledNoGame{}},
       {{"type", "state_changed"}, {"old_state", {{"state", "disabled"}}}, {"new_state", {{"state", "enabled_no_game"}}}}},
      {fe::StateChanged{st::EnabledNoProfile{}, st::Disabled{}},
       {{"type", "state_changed"}, {"old_state", {{"state", "enabled_no_profile"}}}, {"new_state", {{"state", "disabled"}}}}},
      {fe::GameDetected{"valorant", "Valorant"}, {{"type", "game_detected"}, {"game_id", "valorant"}, {"game_name", "Valorant"}}},
      {fe::ProfileLoaded{"valorant", 12, 340},
       {{"type", "profile_loaded"}, {"game_id", "valorant"}, {"npc_count", 12}, {"load_time_ms", 340}}},
      {fe::ProfileUnloaded{"valorant"}, {{"type", "profile_unloaded"}, {"game_id", "valorant"}}},
      {fe::NpcDetected{0.75F, "Game voice line filtered"},
       {{"type", "npc_detected"}, {"confidence", 0.75}, {"message", "Game voice line filtered"}}},
      {fe::AudioTranslated{translate_reason::NotNpc{0.25F}},
       {{"type", "audio_translated"}, {"reason", {{"reason", "not_npc"}, {"confidence", 0.25}}}}},
      {fe::AudioTranslated{translate_reason::GamingModeDisabled{}},
       {{"type", "audio_translated"}, {"reason", {{"reason", "gaming_mode_disabled"}}}}},
      {fe::AudioTranslated{translate_reason::NoGameDetected{}},
       {{"type", "audio_translated"}, {"reason", {{"reason", "no_game_detected"}}}}},
      {fe::AudioTranslated{translate_reason::NoNpcProfile{}},
       {{"type", "audio_translated"}, {"reason", {{"reason", "no_npc_profile"}}}}},
      {fe::AudioTranslated{translate_reason::AudioTooShort{}},
       {{"type", "audio_translated"}, {"reason", {{"reason", "audio_too_short"}}}}},
      {fe::AudioTranslated{translate_reason::AudioTooLong{}},
       {{"type", "audio_translated"}, {"reason", {{"reason", "audio_too_long"}}}}},
      {fe::AudioTranslated{translate_reason::ErrorFallback{}},
       {{"type", "audio_translated"}, {"reason", {{"reason", "error_fallback"}}}}},
      {fe::Error{"model missing", true}, {{"type", "error"}, {"error", "model missing"}, {"fallback_to_bypass", true}}},
      {fe::StatsUpdate{stats}, {{"type", "stats_update"}, {"stats", stats_json}}},
      {fe::StatsUpdate{in_game}, {{"type", "stats_update"}, {"stats", in_game_json}}},
  };
  for (const auto& [event, want] : cases) {
    SCOPED_TRACE(want.dump());
    EXPECT_EQ(written(event), want);
    // The written form reads back to the same event.
    auto back = json::from_text<NpcFilterEvent>(written(event).dump());
    ASSERT_TRUE(back) << back.error().text();
    // The round trip is compared through the written form, so a field the reader dropped shows up
    // as a difference in the JSON.
    EXPECT_EQ(written(*back), want);
  }
}

// Keeps each emitted name and payload in call order. The name is copied into a string because a
// string_view does not own its characters.
class RecordingSink final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override { sent.emplace_back(std::string{name}, payload); }
  std::vector<std::pair<std::string, nlohmann::json>> sent;
};

TEST(NpcFilterEvents, EmittedAsGamingModeEventAndNpcState) {
  RecordingSink sink;
  emit_npc_filter_event(sink, fe::ProfileUnloaded{"valorant"});
  const nlohmann::json event = {{"type", "profile_unloaded"}, {"game_id", "valorant"}};
  // This must stop the test on a wrong count, since the lines below index both entries.
  ASSERT_EQ(sink.sent.size(), 2U);
  EXPECT_EQ(sink.sent[0].first, events::kGamingModeEvent);
  EXPECT_EQ(sink.sent[0].second, event);
  EXPECT_EQ(sink.sent[1].first, events::kNpcState);
  // The second send wraps the same event object under "event" beside a "kind" key, whereas the
  // first carries it bare.
  EXPECT_EQ(sink.sent[1].second, (nlohmann::json{{"kind", "event"}, {"event", event}}));

  // An event that cannot be written is not sent at all.
  emit_npc_filter_event(sink, fe::GameDetected{"valorant", "bad \xFF name"});
  // The byte 0xFF never occurs in valid UTF-8, so the name cannot be written as JSON text. The
  // count staying at 2 shows that neither of the two sends went out.
  EXPECT_EQ(sink.sent.size(), 2U);
}

}  // namespace
}  // namespace kavrel::npc
