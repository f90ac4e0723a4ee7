// Crash reports: the JSON form, the stack hash and the scrubbing of every
// text that enters a report.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "client/telemetry/crash/report.h"
#include "core/crypto/sha256.h"

namespace crash = kavrel::client::crash;
using crash::Breadcrumb;
using crash::CrashReport;
using crash::ReportType;
using nlohmann::ordered_json;

namespace {

// The reports here are built and serialised in memory, so the folder in this configuration need
// not exist. build takes the raw texts, scrubs them, hashes the scrubbed form and fills in the
// configuration's values, and to_json then writes the result. The tests check the two ends of that
// path: the exact keys and formats in the JSON, and the exact text that goes into the hash.
crash::CrashConfig config() {
  return crash::CrashConfig{"/nonexistent/crashes", std::string(64, 'a'), "0.19.2", "beta", "standalone",
                            "http://127.0.0.1:1/api/v1/telemetry/crash", true};
}

TEST(CrashReport, JsonHasTheFixedKeysInOrderAndCopiesTheConfiguration) {
  std::vector<Breadcrumb> crumbs{Breadcrumb::make("pipeline", "stop_translation"),
                                 Breadcrumb::make("pipeline", "start_translation").with("mic", "true").with("desktop", "false")};
  const auto r = CrashReport::build(ReportType::Js, "TypeError: x is undefined", std::nullopt, config(), crumbs);
  // ordered_json keeps the keys as they were written. The plain json type would sort them and hide
  // a wrong order.
  const auto j = ordered_json::parse(r.to_json());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "report_id", "install_id_hash", "app_version", "channel",
                                            "distribution", "platform", "occurred_at", "report_type", "stack_hash",
                                            "message", "stack_trace", "breadcrumbs", "scrubbed"}));
  EXPECT_EQ(j["schema_version"], 2);
  // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(j["report_id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(j["install_id_hash"], std::string(64, 'a'));
  EXPECT_EQ(j["channel"], "beta");
  EXPECT_EQ(j["report_type"], "js");
  EXPECT_TRUE(j["stack_trace"].is_null());
  EXPECT_EQ(j["scrubbed"], true);
  EXPECT_EQ(j["platform"]["os"], "linux");
  EXPECT_EQ(j["platform"].size(), 3u);
  EXPECT_FALSE(j["platform"]["os_version"].get<std::string>().empty());
  EXPECT_TRUE(std::regex_match(j["occurred_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  // A breadcrumb without metadata has no metadata key; with it, keys in order.
  EXPECT_FALSE(j["breadcrumbs"][0].contains("metadata"));
  // "mic" was added before "desktop", so this order shows that the metadata is sorted by key.
  EXPECT_EQ(j["breadcrumbs"][1]["metadata"].dump(), R"({"desktop":"false","mic":"true"})");
  EXPECT_EQ(j["breadcrumbs"][1]["level"], "info");
  // Compact: no blank or line break between tokens.
  EXPECT_EQ(r.to_json().rfind("{\"schema_version\":2,\"report_id\":\"", 0), 0u);
  EXPECT_EQ(r.to_json().find('\n'), std::string::npos);
  // Each build draws a new id, so even reports with the same content stay apart.
  EXPECT_NE(r.report_id, CrashReport::build(ReportType::Js, "x", std::nullopt, config(), {}).report_id);
}

TEST(CrashReport, StackHashReadsTheTitleAndTheFirstSixFrames) {
  const auto h = [](std::string_view m, std::optional<std::string_view> s) { return crash::stack_hash(m, s); };
  // The hashed text is the title, a line with two dashes, and then one line for each frame.
  // Without a stack the dashes still stand, so an empty title also has a defined hash.
  EXPECT_EQ(h("boom", std::nullopt), kavrel::crypto::sha256_hex("boom\n--\n"));
  EXPECT_EQ(h("", std::nullopt), kavrel::crypto::sha256_hex("\n--\n"));
  // The location on the second line does not count; neither does a CR LF end.
  EXPECT_EQ(h("boom\n  at a.cpp:1:1", std::nullopt), h("boom\r\n  at b.cpp:9:9", std::nullopt));
  // Blanks around the title are cut off before hashing.
  EXPECT_EQ(h("  boom \n", std::nullopt), h("boom", std::nullopt));
  // Blank lines are skipped and " f2 " is trimmed before counting, so the six frames are f1 to f6,
  // and f7 to f10 have no influence.
  const std::string ten = "f1\n\n f2 \nf3\n\n\nf4\nf5\nf6\nf7\nf8\nf9\nf10\n";
  EXPECT_EQ(h("t", ten), kavrel::crypto::sha256_hex("t\n--\nf1\nf2\nf3\nf4\nf5\nf6\n"));
  EXPECT_EQ(h("t", ten), h("t", "f1\nf2\nf3\nf4\nf5\nf6\nother"));
  // The order of the frames counts, not just which frames occur.
  EXPECT_NE(h("t", "f2\nf1"), h("t", "f1\nf2"));
}

TEST(CrashReport, PersonalDataIsScrubbedBeforeItIsHashedOrWritten) {
  std::vector<Breadcrumb> crumbs{
      Breadcrumb::make("auth", "cloud_login jane@example.com").with("path", "/home/jane/x")};
  const auto r = CrashReport::build(ReportType::Rust, "login failed for jane@example.com", "at /Users/jane/app\n",
                                    config(), crumbs);
  EXPECT_EQ(r.message, "login failed for <REDACTED_EMAIL>");
  EXPECT_EQ(r.stack_trace, "at /Users/<user>/app\n");
  EXPECT_EQ(r.breadcrumbs[0].message, "cloud_login <REDACTED_EMAIL>");
  // Metadata values are scrubbed as well as messages.
  EXPECT_EQ(r.breadcrumbs[0].metadata.at("path"), "/home/<user>/x");
  EXPECT_EQ(r.breadcrumbs[0].category, "auth");
  // The hash equals that of the scrubbed texts, so the same failure with another address or user
  // name in it gives the same hash.
  EXPECT_EQ(r.stack_hash, crash::stack_hash("login failed for <REDACTED_EMAIL>", "at /Users/<user>/app\n"));
  const std::string text = r.to_json();
  // Searching the whole JSON also covers members that are not compared one by one above.
  EXPECT_EQ(text.find("jane"), std::string::npos);
}

TEST(CrashReport, OptionalMembersAreWrittenOnlyWhenPresent) {
  auto r = CrashReport::build(ReportType::Native, "x", std::nullopt, config(), {});
  // These members are set on the finished report, after build has done its scrubbing.
  r.exit_code = 3;
  r.exception = crash::CrashException{5, "EXC", std::nullopt, "1.0", std::nullopt};
  const auto j = ordered_json::parse(r.to_json());
  // The fourteen fixed keys plus exit_code and exception make sixteen.
  EXPECT_EQ(j.size(), 16u);
  EXPECT_EQ(j["exit_code"], 3);
  // Inside the exception an absent value is written as null, whereas an absent top-level member
  // such as uptime_ms leaves its key out.
  EXPECT_EQ(j["exception"].dump(), R"({"code":5,"name":"EXC","module":null,"module_version":"1.0","module_offset":null})");
  EXPECT_FALSE(j.contains("uptime_ms"));
}

}  // namespace
