// The automatic screen OCR's shared state: run starts, the status event, recent entries, game ids.

#include "engine/ocr/state/auto_ocr_state.h"

#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavrel::auto_ocr {
namespace {

using json::Value;
using namespace std::chrono_literals;

// Drives AutoOcrState through its public calls and checks what each leaves behind. start_run
// issues a new id and cancel token and resets the shared Status, with_status edits that Status in
// place, and emit_update sends it as JSON to the sink installed at that moment. stop cancels the
// token and files a reason under the session id, which take_stop_reason hands out once. The
// version rises by one with a start or a stop, while edits through with_status leave it alone.
// This sink copies each payload, so later changes to the state can't alter a recorded event.
class RecordingSink final : public host::EventSink {
 public:
  void emit(std::string_view name, const Value& payload) override { events.emplace_back(std::string(name), payload); }
  std::vector<std::pair<std::string, Value>> events;
};

bool is_uuid_v4(const std::string& s) {
  // The fixed 4 is the UUID version digit and [89ab] the variant digit. Only lower-case hex
  // matches, so the ids must be written in lower case. The pattern is static because compiling a
  // std::regex is slow.
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(s, form);
}

TEST(AutoOcrState, RunStartCancelsTheEarlierRunAndResetsTheStatus) {
  AutoOcrState state;
  EXPECT_TRUE(is_uuid_v4(state.id()));
  state.with_status([](Status& s) {
    EXPECT_EQ(s.phase, "idle");
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.version, 0u);
  });

  auto [first_id, first_token] = state.start_run({});
  // These fields get non-default values so that the checks after the second start prove a reset
  // and not an untouched default.
  state.with_status([](Status& s) {
    s.phase = "capturing";
    s.result = Value{{"text", "gg"}};
    s.result_version = 3;
    s.batches.push_back({1, 2, Value::object()});
    s.translation_attempts = 5;
    s.error = "capture failed";
  });
  ops::AutoOcrConfig config;
  config.target_language = "ja";
  auto [second_id, second_token] = state.start_run(config);

  EXPECT_TRUE(first_token.is_cancelled());
  EXPECT_FALSE(second_token.is_cancelled());
  EXPECT_TRUE(is_uuid_v4(first_id));
  EXPECT_TRUE(is_uuid_v4(second_id));
  EXPECT_NE(first_id, second_id);
  state.with_status([&](Status& s) {
    // Two starts give 2; the with_status edit between them does not count.
    EXPECT_EQ(s.version, 2u);
    EXPECT_EQ(s.session_id, second_id);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.phase, "preparing");
    EXPECT_EQ(s.config, config);
    EXPECT_FALSE(s.result);
    EXPECT_EQ(s.result_version, 0u);
    EXPECT_TRUE(s.batches.empty());
    EXPECT_EQ(s.translation_attempts, 0u);
    EXPECT_FALSE(s.error);
  });
}

TEST(AutoOcrState, UpdateEventCarriesTheWholeStatusOnlyWithASink) {
  AutoOcrState state;
  state.emit_update();  // no sink: nothing to see, nothing built

  auto sink = std::make_shared<RecordingSink>();
  state.sink().set(sink);
  state.emit_update();
  // The call made before the sink was set is not replayed, so there is one event and not two.
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].first, "auto-ocr-update");
  // Comparing the whole text pins the key set as well as the values: an unset config, error,
  // result or session id is written as null, not left out.
  EXPECT_EQ(sink->events[0].second.dump(),
            R"({"batches":[],"config":null,"error":null,"phase":"idle","result":null,"resultVersion":0,)"
            R"("running":false,"sessionId":null,"translationAttempts":0,"version":0})");

  ops::AutoOcrConfig config;
  config.min_confidence = std::numeric_limits<float>::quiet_NaN();
  auto [id, token] = state.start_run(config);
  state.with_status([](Status& s) {
    s.batches.push_back({7, 1700000000, Value{{"text", "hi"}}});
    s.result = Value{{"text", "hi"}};
  });
  state.emit_update();
  ASSERT_EQ(sink->events.size(), 2u);
  const Value& p = sink->events[1].second;
  EXPECT_EQ(p.at("sessionId"), id);
  EXPECT_EQ(p.at("version"), 1);
  EXPECT_EQ(p.at("batches").dump(), R"([{"id":7,"result":{"text":"hi"},"timestamp":1700000000}])");
  // A configuration without region or display: both null; a NaN confidence is null.
  EXPECT_TRUE(p.at("config").at("region").is_null());
  EXPECT_TRUE(p.at("config").at("display").is_null());
  // The check is on the dumped text because nlohmann writes a non-finite number as null when it
  // serialises.
  EXPECT_NE(p.dump().find(R"("minConfidence":null)"), std::string::npos) << p.dump();

  // A frame result that cannot be written is not emitted.
  state.with_status([](Status& s) { s.result = Value{{"text", "\xff"}}; });
  // The byte 0xff cannot occur in UTF-8 and nlohmann's dump throws on it. emit_update has to drop
  // the event without letting that escape, so the sink still holds the two earlier ones.
  state.emit_update();
  EXPECT_EQ(sink->events.size(), 2u);
}

TEST(AutoOcrState, RecentEntryOverAnArea) {
  AutoOcrState state;
  const auto now = std::chrono::steady_clock::now();
  // Ages are relative to one fixed time that is also passed to the lookup, so the test needs no
  // waiting and does not depend on its own speed.
  state.remember({{0, 0, 100, 20}, now - 601s, "too old"});
  state.remember({{0, 0, 100, 20}, now - 30s, "older"});
  state.remember({{0, 0, 100, 20}, now - 10s, "newest"});
  state.remember({{500, 500, 50, 50}, now - 1s, "elsewhere"});

  // The first area covers x 50 to 60 and y 10 to 20, inside the three 100x20 entries. The
  // 601-second one is too old, and of the other two the 10-second one wins. "elsewhere" is younger
  // still but has no overlap there.
  const struct {
    records::ScreenRect area;
    std::optional<std::string> text;
  } cases[] = {
      {{50, 10, 10, 10}, "newest"},
      {{100, 0, 10, 10}, std::nullopt},  // touches the edge: no positive overlap
      {{510, 510, 1, 1}, "elsewhere"},
      {{300, 300, 10, 10}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = state.recent_entry_over(c.area, now);
    EXPECT_EQ(got ? std::optional(got->text) : std::nullopt, c.text);
  }
  // Past the age limit of the newer entries only the 601-second one would overlap: none.
  EXPECT_FALSE(state.recent_entry_over({0, 0, 10, 10}, now + 591s));
}

TEST(AutoOcrState, MappedIdKeepsOnlyValidGameIds) {
  // Lengths 64 and 65 sit on either side of the limit. A capital letter or a hyphen makes the id
  // invalid; it is not converted to a valid form.
  const struct {
    std::optional<std::string> registry_id;
    std::optional<std::string> expected;
  } cases[] = {
      {"valorant", "valorant"},
      {"dota_2", "dota_2"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"Valorant", std::nullopt},
      {"league-of-legends", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The stub ignores the name it is given, so the result depends only on the id it returns.
    auto registry = [&](std::string_view) { return c.registry_id; };
    EXPECT_EQ(mapped_id("Some Game", registry), c.expected);
  }
}

TEST(AutoOcrState, StopKeepsTheSessionAndRecordsItsReason) {
  AutoOcrState state;
  // Without a session a stop still counts as a change.
  Status idle = state.stop("stopped");
  EXPECT_EQ(idle.version, 1u);
  EXPECT_EQ(idle.phase, "idle");
  EXPECT_FALSE(state.has_session());

  auto [id, token] = state.start_run({});
  state.with_status([](Status& s) {
    s.phase = "recognizing";
    s.error = "old";
    s.batches.push_back(Batch{1, 2, Value::object()});
    s.result = Value::object();
  });
  const Status stopped = state.stop("reselect");
  EXPECT_TRUE(token.is_cancelled());
  // The idle stop gave 1, the start 2 and this stop 3.
  EXPECT_EQ(stopped.version, 3u);
  EXPECT_EQ(stopped.phase, "idle");
  EXPECT_FALSE(stopped.running);
  // The id outlives the run, so the final status and the stop reason can still be matched to it.
  EXPECT_EQ(stopped.session_id, id);
  EXPECT_FALSE(stopped.error || stopped.result);
  EXPECT_TRUE(stopped.batches.empty());
  EXPECT_EQ(state.take_stop_reason(id), "reselect");
  EXPECT_EQ(state.take_stop_reason(id), std::nullopt);  // taken once
  // A second stop finds no token, so nothing more is recorded.
  state.stop("stopped");
  EXPECT_EQ(state.take_stop_reason(id), std::nullopt);
}

TEST(AutoOcrState, KeepsTheLastEightStopReasons) {
  AutoOcrState state;
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    ids.push_back(state.start_run({}).first);
    // Only the last run gets "quota", so a lookup that mixed up the ids would show.
    state.stop(i == 8 ? "quota" : "reselect");
  }
  // Nine reasons go into eight places, so the first is lost. Taking the newest before ids[1]
  // checks that a removal leaves the other reasons under their own ids.
  EXPECT_EQ(state.take_stop_reason(ids[0]), std::nullopt);  // pushed out
  EXPECT_EQ(state.take_stop_reason(ids[8]), "quota");       // the others keep their places
  EXPECT_EQ(state.take_stop_reason(ids[1]), "reselect");
}

TEST(AutoOcrState, APausedRecordIsTakenOnceAndCanBePutBack) {
  AutoOcrState state;
  EXPECT_FALSE(state.take_paused());
  ops::AutoOcrConfig config;
  config.region = records::ScreenRect{1, 2, 30, 40};
  // The message comes back unchanged, so a caller can store the record and return its error in one
  // expression.
  EXPECT_EQ(state.remember_paused(config, 7, "cannot resume"), "cannot resume");
  const auto taken = state.take_paused();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->config, config);
  EXPECT_EQ(taken->version, 7u);
  EXPECT_FALSE(state.take_paused());
}

}  // namespace
}  // namespace kavrel::auto_ocr
