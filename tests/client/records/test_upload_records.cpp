// The session-telemetry summary and the training-sample submit verdicts.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/records/session_summary.h"
#include "client/records/training_submit.h"

namespace kavrel::client {
namespace {

using json::Value;

constexpr const char* kWritten =
    R"({"schema_version":3,"session_id":"5b0c","started_at":"2026-12-19T20:00:00Z","duration_seconds":61,)"
    R"("speech_seconds_mic":12,"speech_seconds_desktop":30,"translations_outbound":4,"translations_inbound":9,)"
    R"("bidirectional":true,"cloud_assist_seconds":0,"client_version":"1.2.3"})";

SessionSummary sample_summary() {
  SessionSummary s;
  s.session_id = "5b0c";
  s.started_at = "2026-12-19T20:00:00Z";
  s.duration_seconds = 61;
  s.speech_seconds_mic = 12;
  s.speech_seconds_desktop = 30;
  s.translations_outbound = 4;
  s.translations_inbound = 9;
  s.bidirectional = true;
  s.client_version = "1.2.3";
  return s;
}

TEST(SessionSummaryRecord, QueuedFileLeavesAbsentKeysOutAndThePostSortsThem) {
  SessionSummary s = sample_summary();
  EXPECT_EQ(json::to_text(s).value(), kWritten);

  // A latency block with no measured stage is an empty object, not left out.
  s.latency = LatencySummary{};
  s.engine = "cloud";
  EXPECT_EQ(json::to_text(s).value(),
            R"({"schema_version":3,"session_id":"5b0c","started_at":"2026-12-19T20:00:00Z","duration_seconds":61,)"
            R"("speech_seconds_mic":12,"speech_seconds_desktop":30,"translations_outbound":4,"translations_inbound":9,)"
            R"("bidirectional":true,"engine":"cloud","cloud_assist_seconds":0,"client_version":"1.2.3","latency":{}})");

  s.latency->mt_local = Percentiles{3, 40, 90};
  s.latency->endpoint = Percentiles{5, 200, 410};
  s.game_profile = "arena";
  const std::string text = json::to_text(s).value();
  EXPECT_NE(text.find(R"("latency":{"endpoint":{"n":5,"p50_ms":200,"p95_ms":410},"mt_local":{"n":3,"p50_ms":40,"p95_ms":90}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(*json::from_text<SessionSummary>(text), s);

  // The posted form is built as a JSON value: every object's keys in byte order.
  EXPECT_EQ(json::to_value(s).dump(),
            R"({"bidirectional":true,"client_version":"1.2.3","cloud_assist_seconds":0,"duration_seconds":61,)"
            R"("engine":"cloud","game_profile":"arena","latency":{"endpoint":{"n":5,"p50_ms":200,"p95_ms":410},)"
            R"("mt_local":{"n":3,"p50_ms":40,"p95_ms":90}},"schema_version":3,"session_id":"5b0c",)"
            R"("speech_seconds_desktop":30,"speech_seconds_mic":12,"started_at":"2026-12-19T20:00:00Z",)"
            R"("translations_inbound":9,"translations_outbound":4})");
}

TEST(SessionSummaryRecord, QueuedFilesThatDoNotRead) {
  Value whole = Value::parse(kWritten);
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // "" when it reads
  };
  auto without = [&](const char* key) {
    Value v = whole;
    v.erase(key);
    return v.dump();
  };
  auto with = [&](const char* key, Value value) {
    Value v = whole;
    v[key] = std::move(value);
    return v.dump();
  };
  const std::vector<Case> cases = {
      {"written before cloud assist was counted", without("cloud_assist_seconds"), ""},
      {"no bidirectional", without("bidirectional"), "missing field `bidirectional`"},
      {"no client version", without("client_version"), "missing field `client_version`"},
      {"a negative count", with("translations_inbound", -1), "invalid value: integer `-1`, expected u32"},
      {"seconds as text", with("duration_seconds", "61"), "invalid type: string \"61\", expected u64"},
      {"a stage without its median", with("latency", Value{{"asr", {{"n", 1}, {"p95_ms", 2}}}}),
       "missing field `p50_ms`"},
      {"a repeated key", std::string(kWritten).insert(1, R"("session_id":"x",)"), "duplicate field `session_id`"},
      {"cut short", std::string(kWritten).substr(0, 40), "EOF while parsing"},
      {"a 32-bit count one past its range", with("translations_inbound", 4294967296LL), "invalid value"},
      {"a 64-bit count past 32 bits", with("duration_seconds", 4294967296LL), ""},
      {"a null engine and latency", with("engine", nullptr).insert(1, R"("latency":null,)"), ""},
      {"a second object after the summary", std::string(kWritten) + R"( {"a":1})", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_text<SessionSummary>(c.text);
    const std::string error = r ? std::string() : r.error().message;
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(error.empty(), *c.error == '\0') << error;
  }
  EXPECT_EQ(json::from_text<SessionSummary>(without("cloud_assist_seconds"))->cloud_assist_seconds, 0U);
}

TEST(ItemResultRecord, OnlyTheThreeLowerCaseStatusesCountAsDone) {
  struct Case {
    const char* status;
    bool done;
  };
  const std::vector<Case> cases = {{"accepted", true}, {"duplicate", true}, {"skipped", true},
                                   {"Accepted", false}, {"rejected", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(counts_as_done(c.status), c.done) << c.status;

  auto read = json::from_value<ItemResult>(Value{{"sample_id", "s1"}, {"status", "duplicate"}, {"detail", 1}});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (ItemResult{"s1", "duplicate"}));
  auto no_status = json::from_value<ItemResult>(Value{{"sample_id", "s1"}});
  ASSERT_FALSE(no_status);
  EXPECT_EQ(no_status.error().message, "missing field `status`");
}

}  // namespace
}  // namespace kavrel::client
