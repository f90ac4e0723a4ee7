// "streaming.json": the OBS bridge settings.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/records/streaming_prefs.h"

namespace json = kavrel::json;
using kavrel::client::StreamingPrefs;

TEST(StreamingPrefsJson, PortRangeAndNone) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
    const char* message;  // "" when it reads
  };
  const Case cases[] = {
      {R"({"enabled": true, "token": "t", "port": 8080})", 8080, ""},
      {R"({"enabled": true, "token": "t", "port": 65535})", 65535, ""},
      {R"({"enabled": true, "token": "t", "port": 0})", 0, ""},
      {R"({"enabled": true, "token": "t", "port": null})", std::nullopt, ""},
      {R"({"enabled": true, "token": "t"})", std::nullopt, ""},
      {R"({"enabled": true, "token": "t", "port": 70000})", {}, "invalid value: integer `70000`, expected u16"},
      {R"({"enabled": true, "token": "t", "port": -1})", {}, "invalid value: integer `-1`, expected u16"},
      {R"({"enabled": true, "port": 1})", {}, "missing field `token`"},
      {R"({"enabled": "yes", "token": "t"})", {}, "invalid type: string \"yes\", expected a boolean"},
      {R"({"enabled": true, "token": 5})", {}, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::from_text<StreamingPrefs>(c.text);
    if (*c.message == '\0') {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(StreamingPrefsJson, WritesInOrderAndHidesTheTokenInLogs) {
  StreamingPrefs p{.enabled = true, .token = "6f1c0c9e-secret", .port = std::nullopt};
  EXPECT_EQ(*json::to_text(p), R"({"enabled":true,"token":"6f1c0c9e-secret","port":null})");
  EXPECT_EQ(json::debug_string(p), "StreamingPrefs { enabled: true, token: <redacted>, port: None }");
  p.port = 4455;
  EXPECT_EQ(*json::from_text<StreamingPrefs>(*json::to_text(p)), p);
}
