// The NPC-filter settings and the reply of the operations that change them:
// defaults of the settings, the activation mode's two spellings, and the
// refusals that fail the whole reply.

#include "core/contract/game_records.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavrel::ops::records {
namespace {

TEST(GameRecords, SettingsReplyReading) {
  const std::string mode_words = "unknown variant `Manual`, expected `auto` or `manual`";
  struct Case {
    const char* text;
    SettingsReply read;  // when error is empty
    std::string error;
  };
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
    SCOPED_TRACE(c.text);
    const auto from_text = json::from_text<SettingsReply>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(from_text) << from_text.error().text();
      EXPECT_EQ(*from_text, c.read);
      // The same from an in-memory value (the engine client's replies).
      const auto from_value = json::from_value<SettingsReply>(json::Value::parse(c.text));
      ASSERT_TRUE(from_value) << from_value.error().text();
      EXPECT_EQ(*from_value, c.read);
    } else {
      ASSERT_FALSE(from_text);
      EXPECT_EQ(from_text.error().message, c.error);
    }
  }
}

TEST(GameRecords, SettingsAreWrittenInByteOrderAndReadBack) {
  const SettingsReply reply{{ActivationMode::Manual, false, true}, true};
  const json::Value value = json::to_value(reply);
  EXPECT_EQ(value.dump(),
            R"({"persist":true,"ui_settings":{"activation_mode":"manual","auto_download":false,"manual_enabled":true}})");
  EXPECT_EQ(json::from_value<SettingsReply>(value).value(), reply);
  EXPECT_EQ(json::from_text<GameUiSettings>("{}").value(), GameUiSettings{});
}

}  // namespace
}  // namespace kavrel::ops::records
