// The voice-chat table, the driver outcome's printed forms and the keep rule.

#include "engine/audio/devices/setup_records.h"

#include <gtest/gtest.h>

namespace kavrel::audio::devices {
namespace {

// Each call must build its own object. Both copies are alive at the same time, so different
// addresses prove that they are separate.
TEST(SetupRecords, VoiceChatTableIsAFreshCopyOfTheBuiltInTable) {
  auto a = setup_check::voice_chat_table();
  auto b = setup_check::voice_chat_table();
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->executables.size(), 7u);
  // The list and the set both hold seven names, so a name added to only one of them fails here.
  EXPECT_EQ(a->executable_set.size(), 7u);
  EXPECT_TRUE(a->executable_set.contains("ts3client_win64.exe"));
  EXPECT_EQ(a->ignored_patterns, (std::vector<std::string>{"kavrel*", "msedgewebview2.exe"}));
  EXPECT_EQ(a->window, std::chrono::seconds(60));
  EXPECT_EQ(a->count, 12u);
  // Emptying one copy and asking again shows that a caller's edits never reach the built-in table:
  // the new copy has seven names again.
  a->executables.clear();
  EXPECT_EQ(setup_check::voice_chat_table()->executables.size(), 7u);
}

// Outcomes without data print as their bare name in both forms. Outcomes with data quote and
// escape their strings, and the pretty form puts each value on its own line, indented by four
// spaces and ended by a comma.
TEST(SetupRecords, DriverOutcomeForms) {
  using O = DriverInstallOutcome;
  struct Case {
    O outcome;
    std::string line, pretty;
  };
  const Case cases[] = {
      {{O::AlreadyInstalled{}}, "AlreadyInstalled", "AlreadyInstalled"},
      {{O::HelperMissing{}}, "HelperMissing", "HelperMissing"},
      {{O::Refused{"no \"admin\""}}, R"(Refused("no \"admin\""))", "Refused(\n    \"no \\\"admin\\\"\",\n)"},
      {{O::Failed{-5, "a\\b"}}, R"(Failed { code: -5, detail: "a\\b" })",
       "Failed {\n    code: -5,\n    detail: \"a\\\\b\",\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_form(c.outcome), c.line);
    EXPECT_EQ(debug_form(c.outcome, true), c.pretty);
  }
}

// Fields left out keep their defaults (6000, 18, 0.8, 2), and unknown keys are skipped. An array
// fills the fields in declaration order, so [5000] sets only the cutoff; a fifth element is an
// error. So are a repeated key and a vote count of 300.
TEST(SetupRecords, KeepRuleFromObjectOrArray) {
  struct Case {
    const char* text;
    std::optional<KeepRule> rule;
    const char* error;
  };
  const Case cases[] = {
      {R"({"votes_required": 3})", KeepRule{6000.0f, 18.0f, 0.8f, 3}, ""},
      {R"({"crest_db_min": 12, "unknown": [1], "cutoff_hz_max": 4000})", KeepRule{4000.0f, 12.0f, 0.8f, 2}, ""},
      {R"([5000])", KeepRule{5000.0f, 18.0f, 0.8f, 2}, ""},
      {R"([])", KeepRule{}, ""},
      {R"([1, 2, 0.5, 4])", KeepRule{1.0f, 2.0f, 0.5f, 4}, ""},
      {R"([1, 2, 0.5, 4, 5])", std::nullopt, "invalid length 5"},
      {R"({"votes_required": 3, "votes_required": 4})", std::nullopt, "duplicate field `votes_required`"},
      {R"({"votes_required": 300})", std::nullopt, "300"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<KeepRule>(c.text);
    if (c.rule) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, *c.rule) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // Only a part of the message is compared, so the wording around it may change.
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
}

}  // namespace
}  // namespace kavrel::audio::devices
