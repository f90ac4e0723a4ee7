// The NPC-filter settings and the reply of the operations that change them:
// defaults of the settings, the activation mode's two spellings, and the
// refusals that fail the whole reply.

#include "core/contract/game_records.h"

#include <expected>
#include <functional>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavrel::ops::records {
namespace {

// A case with an empty `error` must read and equal `read`; the others must be refused with exactly
// that message, and their `read` stays `{}` and is not looked at. Accepted texts are read twice,
// from text and from a parsed value, so both readers have to agree on the defaults.
TEST(GameRecords, SettingsReplyReading) {
  // The two words are matched with case: `manual` reads, `Manual` does not. The message quotes the
  // word as it was given and then lists the accepted ones.
  const std::string mode_words = "unknown variant `Manual`, expected `auto` or `manual`";
  struct Case {
    const char* text;
    SettingsReply read;  // when error is empty
    // Compared whole, so a change in the wording of a refusal fails the case.
    std::string error;
  };
  // The first case fixes the defaults: an empty `ui_settings` reads as Auto, download on, manual
  // off. Absent and null differ: a missing `manual_enabled` becomes false, while a null one is
  // refused. `persist` and `ui_settings` themselves have no default. The mode may also come as an
  // object with one key, so `{"manual":null}` reads like `"manual"`, but two keys are refused. The
  // extra key `x` is skipped here, unlike in the operation arguments further down.
  const Case cases[] = {
      {R"({"ui_settings":{},"persist":false})", {{ActivationMode::Auto, true, false}, false}, ""},
      {R"({"ui_settings":{"activation_mode":{"manual":null}},"persist":true})",
       {{ActivationMode::Manual, true, false}, true}, ""},
      {R"({"persist":true,"ui_settings":{"activation_mode":"manual","auto_download":false,"manual_enabled":true},"x":1})",
       {{ActivationMode::Manual, false, true}, true}, ""},
      {R"({"ui_settings":{"activation_mode":"Manual"},"persist":true})", {}, mode_words},
      {R"({"ui_settings":{"activation_mode":1},"persist":true})", {},
       "invalid type: integer `1`, expected string or map"},
      {R"({"ui_settings":{"activation_mode":true},"persist":true})", {},
       "invalid type: boolean `true`, expected string or map"},
      {R"({"ui_settings":{"activation_mode":{"auto":null,"manual":null}},"persist":true})", {},
       "invalid value: map, expected map with a single key"},
      {R"({"ui_settings":{"auto_download":"yes"},"persist":true})", {},
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"ui_settings":{"manual_enabled":null},"persist":true})", {}, "invalid type: null, expected a boolean"},
      {R"({"ui_settings":{},"persist":{}})", {}, "invalid type: map, expected a boolean"},
      {R"({"ui_settings":{}})", {}, "missing field `persist`"},
      {R"({"persist":false})", {}, "missing field `ui_settings`"},
      {R"({"ui_settings":null,"persist":false})", {}, "invalid type: null, expected struct GameUiSettings"},
      {R"({"ui_settings":{},"persist":false,"persist":true})", {}, "duplicate field `persist`"},
      {"null", {}, "invalid type: null, expected struct SettingsReply"},
  };
  for (const auto& c : cases) {
    // The cases carry no name, so a failure is traced by its JSON text.
    SCOPED_TRACE(c.text);
    const auto from_text = json::from_text<SettingsReply>(c.text);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result. It leaves the
      // whole test, so the cases after a failing one are not run.
      ASSERT_TRUE(from_text) << from_text.error().text();
      EXPECT_EQ(*from_text, c.read);
      // The same from an in-memory value (the engine client's replies).
      const auto from_value = json::from_value<SettingsReply>(json::Value::parse(c.text));
      ASSERT_TRUE(from_value) << from_value.error().text();
      EXPECT_EQ(*from_value, c.read);
    } else {
      // Refusals are checked on the text reader alone. The assertion also guards the call to
      // `error()` below, which needs a failed read.
      ASSERT_FALSE(from_text);
      // Only the bare message is pinned here; the longer `text()` merely serves the failure output
      // above.
      EXPECT_EQ(from_text.error().message, c.error);
    }
  }
}

// Byte order puts `persist` before `ui_settings` although the record is built with the settings
// first, and inside them `activation_mode` comes before `auto_download` because "c" sorts before
// "u".
TEST(GameRecords, SettingsAreWrittenInByteOrderAndReadBack) {
  // Each value differs from its default (Auto, true, false, as the first test shows), so a
  // settings field lost in writing or reading cannot go unnoticed in the comparison below.
  const SettingsReply reply{{ActivationMode::Manual, false, true}, true};
  const json::Value value = json::to_value(reply);
  EXPECT_EQ(value.dump(),
            R"({"persist":true,"ui_settings":{"activation_mode":"manual","auto_download":false,"manual_enabled":true}})");
  EXPECT_EQ(json::from_value<SettingsReply>(value).value(), reply);
  // Ties the reader's defaults to those of the struct: if one side changes alone, this fails.
  EXPECT_EQ(json::from_text<GameUiSettings>("{}").value(), GameUiSettings{});
}

// The arguments of the operations that change the settings refuse unknown keys and null.
TEST(GameRecords, OperationArgumentsReading) {
  // One table serves three record types, which works because each reader turns its record into a
  // string.
  struct Case {
    const char* what;
    // Value and error are both strings, so a single `want` can hold either. `std::function` gives
    // the three lambdas, each of a type of its own, one common type.
    std::function<std::expected<std::string, std::string>(const char*)> read;
    const char* text;
    std::string want;  // the record written back, or the error
  };
  // Builds the reader for a record type R. The empty `type_identity` argument is there only so
  // that R can be deduced from it, which avoids spelling out a call to the lambda's template
  // operator.
  auto via = []<class R>(std::type_identity<R>) {
    return [](const char* text) -> std::expected<std::string, std::string> {
      auto r = json::from_text<R>(text);
      if (!r) return std::unexpected(r.error().message);
      // The branches have to be chosen at compile time: each names fields of its own record, and a
      // plain `if` would need all of them to exist in R. Settings become four words, so mode
      // manual, download false, manual true and restore true give "manual - on restore". The last
      // branch takes the remaining record, which must have an optional `game_id`.
      if constexpr (std::is_same_v<R, GamingUiSettingsArgs>)
        return std::string(to_word(r->activation_mode)) + " " + (r->auto_download ? "dl" : "-") + " " +
               (r->manual_enabled ? "on" : "off") + " " + (r->restore ? "restore" : "-");
      else if constexpr (std::is_same_v<R, ActivationModeArgs>)
        return std::string(to_word(r->mode));
      else
        return r->game_id.value_or("(none)");
    };
  };
  const auto ui = via(std::type_identity<GamingUiSettingsArgs>{});
  const auto mode = via(std::type_identity<ActivationModeArgs>{});
  const auto manual = via(std::type_identity<ManualGameArgs>{});
  // Unknown keys are refused here, and the message lists the known ones, so a camel case
  // `activationMode` is an error instead of a silently kept default. `game_id` is different about
  // null: null and absent both give "(none)", while a null `restore` or `activation_mode` is
  // refused.
  const Case cases[] = {
      {"empty settings", ui, "{}", "auto dl off -"},
      {"all settings", ui, R"({"activation_mode":"manual","auto_download":false,"manual_enabled":true,"restore":true})",
       "manual - on restore"},
      {"camel case key", ui, R"({"activationMode":"manual"})",
       "unknown field `activationMode`, expected one of `activation_mode`, `auto_download`, `manual_enabled`, "
       "`restore`"},
      {"twice", ui, R"({"restore":true,"restore":false})", "duplicate field `restore`"},
      {"null boolean", ui, R"({"restore":null})", "invalid type: null, expected a boolean"},
      {"null mode", ui, R"({"activation_mode":null})", "invalid type: null, expected string or map"},
      {"mode", mode, R"({"mode":"manual"})", "manual"},
      {"mode, one-key object", mode, R"({"mode":{"auto":null}})", "auto"},
      {"mode with a capital", mode, R"({"mode":"Manual"})", "unknown variant `Manual`, expected `auto` or `manual`"},
      {"mode missing", mode, "{}", "missing field `mode`"},
      {"mode, unknown key", mode, R"({"mode":"auto","x":1})", "unknown field `x`, expected `mode`"},
      {"manual game", manual, R"({"game_id":"valorant"})", "valorant"},
      {"manual game cleared", manual, R"({"game_id":null})", "(none)"},
      {"manual game absent", manual, "{}", "(none)"},
      {"manual game, number", manual, R"({"game_id":7})", "invalid type: integer `7`, expected a string"},
      {"manual game, unknown key", manual, R"({"game":"x"})", "unknown field `game`, expected `game_id`"},
  };
  for (const auto& c : cases) {
    const auto got = c.read(c.text);
    // A refusal is compared as text just like a record, so an unexpected error shows its message
    // in the failure output. EXPECT lets the remaining cases run.
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.what;
  }
}

// Absent ids stay in the output as null instead of being left out, so a reader finds the same keys
// in each state. NpcState writes its keys in camel case, GameContextReply in snake case.
TEST(GameRecords, StateAndContextAreWrittenWithNullForAbsentIds) {
  EXPECT_EQ(json::to_value(NpcState{}).dump(),
            R"({"activationMode":"auto","autoDownload":true,"currentGameId":null,"enabled":false,)"
            R"("isGameRunning":false,"manualGameId":null,"manualOverride":false})");
  // Each field is set away from the default written above, so the read back below cannot succeed
  // by falling back on defaults.
  const NpcState running{true, ActivationMode::Manual, false, "valorant", true, true, "valorant"};
  EXPECT_EQ(json::to_value(running).dump(),
            R"({"activationMode":"manual","autoDownload":false,"currentGameId":"valorant","enabled":true,)"
            R"("isGameRunning":true,"manualGameId":"valorant","manualOverride":true})");
  EXPECT_EQ(json::from_value<NpcState>(json::to_value(running)).value(), running);
  EXPECT_EQ(json::to_value(GameContextReply{}).dump(), R"({"game_id":null,"gaming":false})");
  // The record takes `gaming` first, but the text starts with `game_id`: after "gam", "e" sorts
  // before "i".
  EXPECT_EQ(json::to_value(GameContextReply{true, "lol"}).dump(), R"({"game_id":"lol","gaming":true})");
}

}  // namespace
}  // namespace kavrel::ops::records
