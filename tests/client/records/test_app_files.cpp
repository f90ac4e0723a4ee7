// The application's own small files and the update feed's platform entry:
// install.json, voice_output.json, queue_state.json and "platforms".

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "client/records/daily_budget.h"
#include "client/records/install_record.h"
#include "client/records/update_feed.h"
#include "client/records/voice_prefs.h"
#include "core/json/record.h"

namespace json = kavrel::json;
using kavrel::client::DailyBudget;
using kavrel::client::InstallRecord;
using kavrel::client::PlatformPayload;
using kavrel::client::PlatformPayloads;
using kavrel::client::UpdateChannel;
using kavrel::client::VoicePrefs;

namespace record_fixtures {

// The manifest's member that holds the platform entries, read as the feed's
// manifest reads it: the whole object at once.
struct PlatformsOnly {
  PlatformPayloads platforms;
  friend bool operator==(const PlatformsOnly&, const PlatformsOnly&) = default;
};

}  // namespace record_fixtures

template <>
struct kavrel::json::Describe<record_fixtures::PlatformsOnly> {
  using T = record_fixtures::PlatformsOnly;
  static constexpr std::string_view name = "UpdateManifest";
  static constexpr auto fields = std::tuple{field("platforms", &T::platforms)};
};
KAVREL_JSON_DECLARE(record_fixtures::PlatformsOnly);
KAVREL_JSON_DEFINE(record_fixtures::PlatformsOnly);

namespace {

constexpr const char* kReads = "";

// Reads `text` as T: it reads (and equals `expected` when one is given), or it
// fails with `error` ("*": any fault) at a position of the text.
template <class T>
void expect_read(std::string_view text, const char* error, const std::optional<T>& expected = std::nullopt) {
  SCOPED_TRACE(text);
  auto r = json::from_text<T>(text);
  if (error == kReads) {
    ASSERT_TRUE(r) << r.error().text();
    if (expected) {
      EXPECT_EQ(*r, *expected);
    }
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has_position());
  if (std::string_view(error) != "*") {
    EXPECT_EQ(r.error().message, error);
  }
}

TEST(InstallRecordJson, ReadsWithDefaultsOrFailsAsAWhole) {
  const std::string head = R"("version":1,"install_id":"0b6c6f1e-1f1a-4c3e-9d55-2a8c4b7a9e10","created_at":"2026-03-01T10:00:00.123+00:00")";
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"{" + head + "}", kReads},
      {"{" + head + R"(,"channel":"beta","last_seen_seq":18446744073709551615,"account_ui_language":null,"x":[1]})", kReads},
      {"{" + head + R"(,"account_ui_language":{"account":"k1","code":"de"}})", kReads},
      {R"({"install_id":"a","created_at":"t"})", "missing field `version`"},
      {R"({"version":1,"created_at":"t"})", "missing field `install_id`"},
      {R"({"version":1,"install_id":"a"})", "missing field `created_at`"},
      {"{" + head + R"(,"channel":"Stable"})", "unknown variant `Stable`, expected `stable` or `beta`"},
      {"{" + head + R"(,"channel":"nightly"})", "unknown variant `nightly`, expected `stable` or `beta`"},
      {"{" + head + R"(,"account_ui_language":{"account":"k1"}})", "missing field `code`"},
      {"{" + head + R"(,"last_seen_seq":-1})", "invalid value: integer `-1`, expected u64"},
      {"{" + head + R"(,"last_seen_seq":18446744073709551616})", "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {"{" + head + R"(,"last_seen_seq":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"{" + head + R"(,"version":2})", "duplicate field `version`"},
      {R"({"version":4294967296,"install_id":"a","created_at":"t"})", "invalid value: integer `4294967296`, expected u32"},
      {"{" + head + R"(,"ui_language":5})", "invalid type: integer `5`, expected a string"},
      {"{" + head + R"(,"previous_version":NaN})", "*"},
      {"{" + head, "*"},
      {"{" + head + "} {}", "*"},
  };
  for (const auto& c : cases) expect_read<InstallRecord>(c.text, c.error);
  // The three required keys alone: every other key takes its default.
  auto minimal = json::from_text<InstallRecord>("{" + head + "}");
  InstallRecord expected;
  expected.install_id = "0b6c6f1e-1f1a-4c3e-9d55-2a8c4b7a9e10";
  expected.created_at = "2026-03-01T10:00:00.123+00:00";
  EXPECT_EQ(*minimal, expected);
  EXPECT_EQ(minimal->channel, UpdateChannel::Stable);
  auto bound = json::from_text<InstallRecord>("{" + head + R"(,"account_ui_language":{"account":"k1","code":"de"}})");
  ASSERT_TRUE(bound->account_ui_language);
  EXPECT_EQ(bound->account_ui_language->code, "de");
}

TEST(VoicePrefsJson, EveryKeyIsOptionalButTypesAreChecked) {
  struct Case {
    const char* text;
    VoicePrefs expected;
    const char* error;
  };
  const Case cases[] = {
      {"{}", {}, kReads},
      {R"({"enabled":true,"monitor":true,"device":"Speakers","use_my_voice":true,"voice":"v2","passthrough":true,
           "output_language":"ja","origin":"engine"})",
       {true, true, "Speakers", true, "v2", true, "ja", "engine"}, kReads},
      {R"({"device":null,"voice":null,"origin":null,"volume":0.5})", {}, kReads},
      {R"({"enabled":"yes"})", {}, "invalid type: string \"yes\", expected a boolean"},
      {R"({"device":3})", {}, "invalid type: integer `3`, expected a string"},
      {R"({"enabled":true,"enabled":false})", {}, "duplicate field `enabled`"},
      {R"({"enabled":null})", {}, "invalid type: null, expected a boolean"},
      {R"({"enabled":true)", {}, "*"},
      {"[]", {}, kReads},  // the array form: every field defaulted
  };
  for (const auto& c : cases) expect_read<VoicePrefs>(c.text, c.error, c.expected);
}

TEST(VoicePrefsJson, FileTextWritesNullsButLeavesOriginOut) {
  VoicePrefs p;
  p.enabled = true;
  p.voice = "v1";
  EXPECT_EQ(kavrel::client::voice_prefs_file_text(p),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"monitor\": false,\n"
            "  \"device\": null,\n"
            "  \"use_my_voice\": false,\n"
            "  \"voice\": \"v1\",\n"
            "  \"passthrough\": false,\n"
            "  \"output_language\": null\n"
            "}\n");
  p.origin = "app";
  const std::string text = kavrel::client::voice_prefs_file_text(p);
  EXPECT_NE(text.find("  \"output_language\": null,\n  \"origin\": \"app\"\n}"), std::string::npos) << text;
  EXPECT_EQ(*json::from_text<VoicePrefs>(text), p);
}

TEST(DailyBudgetJson, ReadsWritesAndCountsOnlyToday) {
  struct Case {
    const char* text;
    DailyBudget expected;
    const char* error;
  };
  const Case cases[] = {
      {"{}", {"", 0}, kReads},
      {R"({"today_count":7,"today_date":"2026-03-01"})", {"2026-03-01", 7}, kReads},
      {R"({"today_date":"2026-03-01","today_count":4294967296})", {}, "invalid value: integer `4294967296`, expected u32"},
      {R"({"today_date":"2026-03-01","today_count":-1})", {}, "invalid value: integer `-1`, expected u32"},
      {R"({"today_date":20260301})", {}, "invalid type: integer `20260301`, expected a string"},
      {R"({"today_count":1,"today_count":2})", {}, "duplicate field `today_count`"},
      {R"({"today_count":)", {}, "*"},
  };
  for (const auto& c : cases) expect_read<DailyBudget>(c.text, c.error, c.expected);
  const DailyBudget b{"2026-03-01", 7};
  EXPECT_EQ(*json::to_text(b), R"({"today_date":"2026-03-01","today_count":7})");
  EXPECT_EQ(b.count_on("2026-03-01"), 7u);
  EXPECT_EQ(b.count_on("2026-03-02"), 0u);
  EXPECT_EQ(DailyBudget{}.count_on("2026-03-02"), 0u);  // an empty budget starts a new day
}

TEST(PlatformPayloadJson, ThePlatformsObjectReadsAsAWhole) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"platforms":{"linux-x86_64":{"signature":"sig","url":"https://dl/a"},"darwin-aarch64":{"signature":"s2","url":"u2","size":1}}})",
       kReads},
      {R"({"platforms":{}})", kReads},
      {R"({"platforms":{"linux-x86_64":{"signature":"sig","url":"u"},"windows-x86_64":{"signature":"s"}}})",
       "missing field `url`"},
      {R"({"platforms":{"linux-x86_64":{"signature":"sig","url":7}}})", "invalid type: integer `7`, expected a string"},
      {R"({"platforms":{"linux-x86_64":{"signature":"sig","url":"u","url":"v"}}})", "duplicate field `url`"},
      {R"({"platforms":{"linux-x86_64":null}})", "invalid type: null, expected struct PlatformPayload"},
  };
  for (const auto& c : cases) expect_read<record_fixtures::PlatformsOnly>(c.text, c.error);
  auto r = json::from_text<record_fixtures::PlatformsOnly>(cases[0].text);
  EXPECT_EQ(r->platforms.at("linux-x86_64"), (PlatformPayload{"sig", "https://dl/a"}));
  EXPECT_EQ(r->platforms.size(), 2u);
}

}  // namespace
