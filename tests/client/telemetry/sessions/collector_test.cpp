// The session collector: directions and the 60 s window, game profiles,
// where translation ran, the record's life from begin to summary, the game
// tracker it falls back on, and a summary that carries no user text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/telemetry/sessions/collector.h"
#include "client/telemetry/sessions/game_tracker.h"

namespace telemetry_sessions_collector_test {

namespace s = kavrel::client::sessions;
using s::Clock;
using std::chrono::milliseconds;

namespace {

// A steady clock the test moves by hand.
struct ManualClock {
  // Starting at the real time is harmless, because the tests depend only on differences between
  // instants.
  Clock::time_point t = Clock::now();
  s::SessionTelemetryCollector::Now fn() {
    // The lambda captures `this` rather than a copy of `t`, so a collector sees each later move of
    // `t`. The clock must therefore outlive the collector and stay in place, which is why each
    // test declares it first.
    return [this] { return t; };
  }
};

}  // namespace

// Pins the edge of the window: opposite directions 60000 ms apart still count as a conversation,
// 60001 ms apart do not.
TEST(SessionCollector, BothDirectionsWithinSixtySecondsMakeASessionBidirectional) {
  struct Case {
    milliseconds gap;
    bool bidirectional;
  };
  for (const Case c : {Case{milliseconds(60000), true}, Case{milliseconds(60001), false}}) {
    ManualClock clock;
    s::SessionTelemetryCollector col(clock.fn());
    col.begin("1.0");
    col.record_translation(true, std::nullopt, std::nullopt);
    // Two inbound against one outbound, so that swapped direction counters would fail the checks
    // below.
    col.record_translation(true, std::nullopt, std::nullopt);
    clock.t += c.gap;
    col.record_translation(false, std::nullopt, std::nullopt);
    auto sum = col.finish_any("1.0");
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->translations_inbound, 2u);
    EXPECT_EQ(sum->translations_outbound, 1u);
    EXPECT_EQ(sum->bidirectional, c.bidirectional) << c.gap.count();
  }
}

TEST(SessionCollector, ProfilesAndEnginesOfTheTranslations) {
  struct Case {
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> translations;  // mode, profile
    std::optional<std::string> game_profile, engine;
  };
  using P = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // In the first row " Valor " and "game:valor" are trimmed, lowercased and stripped of the prefix
  // to the same name, which beats "rift" two to one. "general" and "generic_game" name no game,
  // and an absent mode has no say in the engine, so the second row stays "local".
  const Case cases[] = {
      {{P{"cloud", " Valor "}, P{"cloud", "game:valor"}, P{"cloud", "rift"}}, "valor", "cloud"},
      {{P{"on-device local", "general"}, P{std::nullopt, "generic_game"}}, std::nullopt, "local"},
      {{P{"", ":"}, P{"local", std::nullopt}}, std::nullopt, "mixed"},
      {{P{std::nullopt, std::nullopt}}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    s::SessionTelemetryCollector col;
    col.begin("1.0");
    // The views point into the strings of `cases`, which outlive the calls.
    for (const auto& [mode, profile] : c.translations)
      col.record_translation(false, mode ? std::optional<std::string_view>(*mode) : std::nullopt,
                             profile ? std::optional<std::string_view>(*profile) : std::nullopt);
    auto sum = col.finish_any("1.0");
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->game_profile, c.game_profile);
    EXPECT_EQ(sum->engine, c.engine);
  }
}

TEST(SessionCollector, ARecordLivesFromBeginToItsSummary) {
  ManualClock clock;
  s::SessionTelemetryCollector col(clock.fn());
  EXPECT_FALSE(col.close()) << "no record";
  // `begin` returns a summary only when a closed record was still waiting; here there is none.
  EXPECT_FALSE(col.begin("1.0"));
  // Speech is reported in whole seconds, rounded down: 2500 ms gives 2 and 61999 ms gives 61. The
  // flag is true for desktop audio and false for the microphone.
  col.record_speech(false, 2500);
  col.record_speech(true, 61999);
  col.record_cloud_assist(1500, 90);
  clock.t += std::chrono::seconds(42);
  const auto id = col.close();
  ASSERT_TRUE(id);
  // 36 characters is the length of a UUID in its hyphenated text form.
  EXPECT_EQ(id->size(), 36u);
  // If the second `close` moved the end, the duration checked below would be 45 s instead of 42 s.
  clock.t += std::chrono::seconds(3);
  EXPECT_EQ(col.close(), id) << "the first closing instant stays";
  col.record_voice_out(120);  // a closed record still takes samples
  // A wrong id must leave the record in place, since the next `begin` still has to hand it over.
  EXPECT_FALSE(col.finish_closed("another id", "1.0"));
  // A new session before the delayed finish: begin hands over the closed one.
  auto handed = col.begin("1.1");
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->session_id, *id);
  EXPECT_EQ(handed->duration_seconds, 42u);
  EXPECT_EQ(handed->speech_seconds_mic, 2u);
  EXPECT_EQ(handed->speech_seconds_desktop, 61u);
  EXPECT_EQ(handed->cloud_assist_seconds, 1u);
  // The version comes from the call that produces the summary, not from the `begin("1.0")` that
  // opened the record.
  EXPECT_EQ(handed->client_version, "1.1");
  ASSERT_TRUE(handed->latency);
  EXPECT_EQ(handed->latency->voice_out->p50_ms, 120u);
  EXPECT_EQ(handed->latency->asr_cloud->p50_ms, 90u);
  EXPECT_FALSE(col.finish_closed(*id, "1.1")) << "the delayed finish then finds another session";
  // A second begin without close discards the open record.
  EXPECT_FALSE(col.begin("1.1"));
  // `abandon` drops the open record without a summary, so the `finish_any` after it has nothing to
  // return.
  col.abandon();
  EXPECT_FALSE(col.has_record());
  EXPECT_FALSE(col.finish_any("1.1"));
}

TEST(SessionCollector, AClockThatJumpsBackGivesZeroNotAHugeDuration) {
  ManualClock clock;
  s::SessionTelemetryCollector col(clock.fn());
  col.begin("1.0");
  // The record begins at T, the inbound translation falls at T-2h, and the outbound one and the
  // finish at T-3h. Both the duration and the gap between directions are thus negative, and an
  // unsigned conversion without a clamp would turn them into huge numbers.
  clock.t -= std::chrono::hours(2);
  col.record_translation(true, "cloud", std::nullopt);
  clock.t -= std::chrono::hours(1);
  col.record_translation(false, "cloud", std::nullopt);
  auto sum = col.finish_any("1.0");
  EXPECT_EQ(sum->duration_seconds, 0u);
  EXPECT_TRUE(sum->bidirectional) << "an interval that runs backwards counts as zero";
  // Twelve hours run to their whole seconds.
  col.begin("1.0");
  // 43200.999 s must come out as 43200, cut off and not rounded up.
  clock.t += std::chrono::hours(12) + milliseconds(999);
  EXPECT_EQ(col.finish_any("1.0")->duration_seconds, 12u * 3600u);
}

TEST(SessionGameTracker, GameDetectionEventsSetAndClearTheGame) {
  using J = nlohmann::json;
  struct Case {
    J payload;
    std::optional<std::string> after;  // starting from "valor"
  };
  // A start or override with a usable id sets the trimmed id. A start whose id is generic, blank,
  // missing or not text clears the game instead of keeping "valor". Other event types, and
  // payloads that are not objects, leave it alone.
  const Case cases[] = {
      {J{{"type", "game_started"}, {"game_id", "  rift  "}}, "rift"},
      {J{{"type", "manual_override_set"}, {"game_id", "rift"}}, "rift"},
      {J{{"type", "game_started"}, {"game_id", "generic_game"}}, std::nullopt},
      {J{{"type", "game_started"}, {"game_id", 7}}, std::nullopt},
      {J{{"type", "game_started"}, {"game_id", " "}}, std::nullopt},
      {J{{"type", "game_started"}}, std::nullopt},
      {J{{"type", "game_stopped"}, {"game_id", "valor"}}, std::nullopt},
      {J{{"type", "manual_override_cleared"}}, std::nullopt},
      {J{{"type", "detection_paused"}, {"game_id", "rift"}}, "valor"},
      {J{{"type", 3}}, "valor"},
      {J::array({1}), "valor"},
  };
  for (const auto& c : cases) EXPECT_EQ(s::game_after("valor", c.payload), c.after) << c.payload.dump();
  s::GameTracker t;
  t.apply_text(R"({"type":"game_started","game_id":"valor"})");
  // Text that does not parse must leave the current game as it was.
  t.apply_text("not json");
  EXPECT_EQ(t.current(), "valor");
}

}  // namespace telemetry_sessions_collector_test
