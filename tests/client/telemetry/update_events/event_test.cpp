// Update events built from drafts: the identity, time and context filled in,
// the texts cut and scrubbed, and the file form read back.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "client/telemetry/update_events/event.h"
#include "client/telemetry/update_events/update_error.h"
#include "core/text/utc_time.h"

namespace ue = kavrel::client::update_events;

namespace {

// A fixed context for building events. Building touches neither the queue nor the network, so a
// folder that does not exist and an endpoint on port 1 do no harm. Tests change single fields in
// their own copy.
ue::UpdateEventsConfig event_context() {
  ue::UpdateEventsConfig c;
  c.queue_dir = "/nonexistent/update_events";
  c.install_id_hash = std::string(64, 'a');
  c.client_version = "0.19.2";
  c.channel = "stable";
  c.distribution = "standalone";
  c.endpoint = "http://127.0.0.1:1/api/v1/telemetry/update-events";
  c.enabled = true;
  return c;
}

// Writes the event and parses it back into ordered_json, which keeps members in the order written.
// The plain json type sorts its keys and would hide a wrong order.
nlohmann::ordered_json file_form(const ue::UpdateEvent& e) {
  auto text = kavrel::json::to_text(e);
  EXPECT_TRUE(text) << text.error().text();
  return nlohmann::ordered_json::parse(*text);
}

// Repeats a whole string instead of one char, so a multi-byte character can be repeated too.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(UpdateEventBuild, FillsIdentityTimeVersionAndPlatformAndWritesEveryKeyInOrder) {
  const ue::Draft draft{.event_type = ue::UpdateEventType::DownloadFailed, .stage = ue::UpdateStage::Download};
  // The same draft is built twice to show that the id is made at build time and differs from one
  // build to the next.
  const auto a = draft.build(event_context());
  const auto b = draft.build(event_context());
  // The fixed 4 and the 8, 9, a or b that opens the fourth group are the version and variant marks
  // of a random UUID.
  EXPECT_TRUE(std::regex_match(a.event_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a.event_id;
  EXPECT_NE(a.event_id, b.event_id);
  EXPECT_TRUE(std::regex_match(a.occurred_at, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)"))) << a.occurred_at;
  EXPECT_EQ(a.from_version, "0.19.2");
  EXPECT_EQ(a.os, "linux");

  const auto j = file_form(a);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The order is part of the file form, so a new or moved field has to be changed here too. The
  // install id hash of the context is not among the keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "event_type", "occurred_at", "from_version", "to_version",
                                            "channel", "distribution", "os", "os_version", "arch", "package_kind",
                                            "stage", "error_code", "error_message", "attempt", "duration_ms"}));
  EXPECT_EQ(j["event_type"], "download_failed");
  EXPECT_EQ(j["stage"], "download");
  // Fields the draft leaves unset are written as null, not left out.
  for (const char* absent : {"to_version", "package_kind", "error_code", "error_message", "attempt", "duration_ms"})
    EXPECT_TRUE(j[absent].is_null()) << absent;
  // Compact: no blanks or line breaks between the members.
  EXPECT_EQ(kavrel::json::to_text(a)->find('\n'), std::string::npos);
  // A quote, colon and blank in a row would appear after a key if the writer put spaces between
  // members and values.
  EXPECT_EQ(kavrel::json::to_text(a)->find("\": "), std::string::npos);
}

TEST(UpdateEventBuild, KeepsTheDraftsOwnTimeVersionsAndFigures) {
  // The draft's from_version replaces the 0.19.2 of the context, and its time is taken over
  // without being checked. The duration is the largest 64-bit unsigned value, 2^64 - 1, which a
  // detour through a signed integer or a double would change.
  const ue::Draft draft{.event_type = ue::UpdateEventType::InstallSucceeded,
                        .package_kind = ue::PackageKind::Slim,
                        .from_version = "0.18.0",
                        .to_version = "0.20.0",
                        .attempt = 3,
                        .duration_ms = 18446744073709551615ull,
                        .occurred_at = "not even a time"};
  const auto j = file_form(draft.build(event_context()));
  EXPECT_EQ(j["from_version"], "0.18.0");
  EXPECT_EQ(j["to_version"], "0.20.0");
  EXPECT_EQ(j["occurred_at"], "not even a time");
  EXPECT_EQ(j["package_kind"], "slim");
  EXPECT_EQ(j["attempt"], 3);
  EXPECT_EQ(j["duration_ms"].get<std::uint64_t>(), 18446744073709551615ull);
}

TEST(UpdateEventBuild, CutsContextAndCodeByCharactersAndScrubsTheMessage) {
  auto c = event_context();
  // Channel and distribution are cut from 40 to 32 characters.
  c.channel = repeat("c", 40);
  c.distribution = repeat("d", 40);
  ue::Draft draft{.event_type = ue::UpdateEventType::CheckFailed};
  // The code is cut to 64 characters, which is 128 bytes here. A cut at 64 bytes would leave 32
  // characters and fail the comparison below.
  draft.with_error_code(repeat("\xC3\xA9", 100));  // 100 two-byte characters
  draft.error_message = "failed for kid@example.com";
  const auto e = draft.build(c);
  EXPECT_EQ(e.channel, repeat("c", 32));
  EXPECT_EQ(e.distribution, repeat("d", 32));
  EXPECT_EQ(e.error_code, repeat("\xC3\xA9", 64));
  ASSERT_TRUE(e.error_message);
  // Checks that the address is gone without fixing the text put in its place.
  EXPECT_EQ(e.error_message->find("kid@example.com"), std::string::npos) << *e.error_message;

  draft.error_message = "";
  EXPECT_FALSE(draft.build(c).error_message) << "an empty scrubbed message is null";
}

TEST(UpdateEventBuild, ErrorDraftJoinsTheCauseChain) {
  // Each context() wraps the error so far, so the last one added is the outermost. The message
  // reads from the outside in, joined by ": ", and ends with the root cause.
  const auto err = ue::UpdateError::message("disk full").context("writing package").context("staging 0.20.0");
  ue::Draft draft{.event_type = ue::UpdateEventType::DownloadFailed};
  draft.with_error(err);
  EXPECT_EQ(draft.error_message, "staging 0.20.0: writing package: disk full");
  EXPECT_TRUE(draft.error_code);
}

TEST(UpdateEventRead, AcceptsUnknownKeysAndRefusesMissingRepeatedOrUnknownWords) {
  auto j = file_form(ue::Draft{.event_type = ue::UpdateEventType::Rollback}.build(event_context()));
  auto with_extra = j;
  // A key this reader does not know is ignored, so files with added fields can still be read.
  with_extra["later_field"] = 1;
  EXPECT_TRUE(kavrel::json::from_text<ue::UpdateEvent>(with_extra.dump()));

  auto without_channel = j;
  without_channel.erase("channel");
  EXPECT_FALSE(kavrel::json::from_text<ue::UpdateEvent>(without_channel.dump()));

  std::string twice = j.dump();
  // A JSON object in memory cannot hold a key twice, so the repeat is put into the text right
  // after the opening brace. It has the same value as the original, so the repetition alone is
  // what gets it refused.
  twice.insert(1, R"("event_type":"rollback",)");
  EXPECT_FALSE(kavrel::json::from_text<ue::UpdateEvent>(twice));

  auto odd_type = j;
  // Event words are matched with their letter case, and the refusal names accepted words such as
  // "check_failed".
  odd_type["event_type"] = "Rollback";
  const auto refused = kavrel::json::from_text<ue::UpdateEvent>(odd_type.dump());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("check_failed"), std::string::npos) << refused.error().message;
}

TEST(UpdateEventTime, WritesMillisecondsWithZAndTheUtcDate) {
  // 29,702,003 ms is 8 h 15 min 2 s and 3 ms after midnight, so the milliseconds need zero padding
  // to ".003".
  const auto at = std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + std::chrono::milliseconds(29'702'003);
  EXPECT_EQ(kavrel::text::rfc3339_utc_millis(at), "2025-01-31T08:15:02.003Z");
  // A time in whole seconds still gets three decimals, so the texts keep one width.
  EXPECT_EQ(kavrel::text::rfc3339_utc_millis(std::chrono::floor<std::chrono::seconds>(at)), "2025-01-31T08:15:02.000Z");
  // These two values lie one second apart, on either side of midnight UTC: 1738368000 is exactly
  // 20120 days of 86400 s.
  EXPECT_EQ(kavrel::text::utc_date(1738367999), "2025-01-31");
  EXPECT_EQ(kavrel::text::utc_date(1738368000), "2025-02-01");
}
