// AutoOcrConfig, HostDisplay, OcrMonitor and the saved chat-OCR settings.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "client/records/app_enums.h"
#include "client/records/chat_ocr_settings.h"

namespace json = kavrel::json;
using namespace kavrel::client;

namespace {

constexpr const char* kMinimal =
    R"({"monitorIndex": 0, "intervalMs": 1500, "targetLanguage": "en", "translate": true})";

// kMinimal with one member replaced or added.
std::string with(const std::string& key, const std::string& value) {
  auto v = json::Value::parse(kMinimal);
  v[key] = json::Value::parse(value);
  return v.dump();
}

}  // namespace

TEST(AutoOcrConfigJson, MinimalObjectTakesEveryDefault) {
  auto r = json::from_text<AutoOcrConfig>(kMinimal);
  ASSERT_TRUE(r) << r.error().text();
  AutoOcrConfig expected;
  expected.monitor_index = 0;
  expected.interval_ms = 1500;
  expected.target_language = "en";
  expected.translate = true;
  EXPECT_EQ(*r, expected);
  EXPECT_FALSE(r->region);
  EXPECT_FALSE(r->display);
  EXPECT_TRUE(r->candidate_languages.empty());
  EXPECT_EQ(r->min_confidence, 0.85f);
  EXPECT_EQ(r->mode, ChatOcrMode::Screen);
  EXPECT_EQ(r->output, OcrOutput::Popup);
  EXPECT_EQ(r->capture_backend, CaptureMethod::X11);
  EXPECT_TRUE(r->translate_native_text);
}

TEST(AutoOcrConfigJson, MemberRules) {
  struct Case {
    std::string text;
    const char* message;  // "" when it reads
  };
  auto without_translate = json::Value::parse(kMinimal);
  without_translate.erase("translate");
  const Case cases[] = {
      {without_translate.dump(), "missing field `translate`"},
      {with("mode", R"("Screen")"), "unknown variant `Screen`, expected `screen` or `chat`"},
      {with("mode", R"({"chat": null})"), ""},
      {with("mode", R"({"chat": null, "screen": null})"), "invalid value: map, expected map with a single key"},
      {with("mode", R"({"chat": 1})"), "invalid type: integer `1`, expected unit"},
      {with("mode", "{}"), "invalid value: map, expected map with a single key"},
      {with("mode", "7"), "invalid type: integer `7`, expected string or map"},
      {"{}", "missing field `monitorIndex`"},
      {R"({"translate": true, "targetLanguage": "en"})", "missing field `monitorIndex`"},
      {R"({"monitorIndex": 0, "translate": true})", "missing field `intervalMs`"},
      {R"({"monitorIndex": 0, "intervalMs": 1})", "missing field `targetLanguage`"},
      {with("intervalMs", "18446744073709551616"), "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {with("output", R"("overlay")"), "unknown variant `overlay`, expected `popup` or `app`"},
      {with("captureBackend", R"("wgc")"), ""},
      {with("region", "[10, 20, 300, 200]"), ""},
      {with("region", R"({"x": -5, "y": 0, "width": 1, "height": 1})"), ""},
      {with("region", R"({"x": 0, "y": 0, "width": -1, "height": 1})"), "invalid value: integer `-1`, expected u32"},
      {with("region", "null"), ""},
      {with("minConfidence", "1"), ""},
      {with("minConfidence", R"("high")"), "invalid type: string \"high\", expected f32"},
      {with("monitorIndex", "-1"), "invalid value: integer `-1`, expected usize"},
      {with("intervalMs", "1500.5"), "invalid type: floating point `1500.5`, expected u64"},
      {with("targetLanguage", "7"), "invalid type: integer `7`, expected a string"},
      {with("candidateLanguages", R"(["en", 5])"), "invalid type: integer `5`, expected a string"},
      {with("display", R"({"index": 0, "count": 1, "bounds": [0, 0, 1, 1], "hdr": true})"),
       "unknown field `hdr`, expected one of `index`, `count`, `all_displays`, `bounds`, `refresh_hz`, `rotation`, "
       "`scale_factor`"},
      {with("unknownMember", "{}"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = json::from_text<AutoOcrConfig>(c.text);
    auto v = json::from_value<AutoOcrConfig>(json::Value::parse(c.text));
    if (*c.message == '\0') {
      EXPECT_TRUE(t) << t.error().text();
      EXPECT_TRUE(v) << v.error().text();
    } else {
      ASSERT_FALSE(t);
      ASSERT_FALSE(v);
      EXPECT_EQ(t.error().message, c.message);
      EXPECT_EQ(v.error().message, c.message);
    }
  }
  EXPECT_EQ(json::from_text<AutoOcrConfig>(with("mode", R"({"chat": null})"))->mode, ChatOcrMode::Chat);
  EXPECT_EQ(json::from_text<AutoOcrConfig>(with("region", "[10, 20, 300, 200]"))->region,
            (ScreenRect{10, 20, 300, 200}));
  EXPECT_EQ(json::from_text<AutoOcrConfig>(with("minConfidence", "1"))->min_confidence, 1.0f);
}

TEST(AutoOcrConfigJson, NoDisplayReadsAsNoneAndIsWrittenAsNull) {
  constexpr const char* kWritten =
      R"({"monitorIndex":0,"region":null,"intervalMs":1500,"targetLanguage":"en","translate":true,)"
      R"("candidateLanguages":[],"minConfidence":0.85,"mode":"screen","output":"popup","captureBackend":"x11",)"
      R"("translateNativeText":true,"display":null})";
  for (const std::string& text : {std::string(kMinimal), with("display", "null"), std::string(kWritten)}) {
    SCOPED_TRACE(text);
    auto r = json::from_text<AutoOcrConfig>(text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->display);
    EXPECT_EQ(*json::to_text(*r), kWritten);
    const auto value = json::to_value(*r);
    ASSERT_TRUE(value.contains("display"));
    EXPECT_TRUE(value["display"].is_null());
    EXPECT_EQ(value.size(), 12u);
  }
}

TEST(AutoOcrConfigJson, WgcIsReadAsDxgiAndWrittenBackAsDxgi) {
  auto r = json::from_text<AutoOcrConfig>(with("captureBackend", R"("wgc")"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->capture_backend, CaptureMethod::Dxgi);
  EXPECT_NE(json::to_text(*r)->find(R"("captureBackend":"dxgi")"), std::string::npos);
  EXPECT_EQ(json::to_value(*r)["captureBackend"], "dxgi");
}

TEST(AutoOcrConfigJson, WritesEveryMemberInDeclaredOrder) {
  AutoOcrConfig c;
  c.monitor_index = 1;
  c.region = ScreenRect{10, 20, 300, 200};
  c.interval_ms = 1500;
  c.target_language = "de";
  c.translate = true;
  c.candidate_languages = {"en", "ja"};
  c.min_confidence = 1.0f;
  c.mode = ChatOcrMode::Chat;
  c.output = OcrOutput::App;
  c.display = HostDisplay{.index = 1, .count = 2, .bounds = {0, 0, 2560, 1440}, .refresh_hz = 144};
  const std::string text = *json::to_text(c);
  EXPECT_EQ(text, R"({"monitorIndex":1,"region":{"x":10,"y":20,"width":300,"height":200},"intervalMs":1500,)"
                  R"("targetLanguage":"de","translate":true,"candidateLanguages":["en","ja"],"minConfidence":1.0,)"
                  R"("mode":"chat","output":"app","captureBackend":"x11","translateNativeText":true,)"
                  R"("display":{"index":1,"count":2,"all_displays":false,"bounds":{"x":0,"y":0,"width":2560,)"
                  R"("height":1440},"refresh_hz":144,"rotation":null,"scale_factor":1.0}})");
  EXPECT_EQ(*json::from_text<AutoOcrConfig>(text), c);
  EXPECT_EQ(*json::from_value<AutoOcrConfig>(json::to_value(c)), c);
  // The default minimum confidence is written as 0.85 in the file's text and
  // widened to a double in a value.
  AutoOcrConfig d;
  EXPECT_NE(json::to_text(d)->find(R"("minConfidence":0.85,)"), std::string::npos);
  EXPECT_EQ(json::to_value(d)["minConfidence"].dump(), "0.8500000238418579");
}

TEST(SavedChatOcrJson, FileRoundTripAndRequiredMembers) {
  SavedChatOcr s;
  s.config.interval_ms = 2000;
  s.config.target_language = "en";
  s.monitor = OcrMonitor{.index = 2, .name = "DP-1", .bounds = {1920, 0, 1920, 1080}, .scale_factor = 1.25};
  const std::string text = *json::to_text(s);
  EXPECT_TRUE(text.starts_with(R"({"config":{"monitorIndex":0,)")) << text;
  EXPECT_TRUE(text.ends_with(
      R"("monitor":{"index":2,"name":"DP-1","bounds":{"x":1920,"y":0,"width":1920,"height":1080},)"
      R"("scaleFactor":1.25}})"))
      << text;
  EXPECT_EQ(*json::from_text<SavedChatOcr>(text), s);

  EXPECT_EQ(json::from_text<SavedChatOcr>(std::string(R"({"config": )") + kMinimal + "}").error().text(),
            "missing field `monitor` at line 1 column 94");
  // OcrMonitor: "index" defaults to 0; the others are required.
  auto m = json::from_text<OcrMonitor>(R"({"name": "A", "bounds": [0, 0, 1, 1], "scaleFactor": 2})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->index, 0u);
  EXPECT_EQ(json::from_text<OcrMonitor>(R"({"name": "A", "bounds": [0, 0, 1, 1]})").error().message,
            "missing field `scaleFactor`");
}

TEST(HostDisplayJson, DefaultsAndDebugForm) {
  auto d = json::from_text<HostDisplay>(R"({"index": 3, "count": 4, "bounds": [0, 0, 800, 600], "rotation": null})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, (HostDisplay{.index = 3, .count = 4, .bounds = {0, 0, 800, 600}}));
  EXPECT_EQ(*json::to_text(*d), R"({"index":3,"count":4,"all_displays":false,)"
                                R"("bounds":{"x":0,"y":0,"width":800,"height":600},)"
                                R"("refresh_hz":null,"rotation":null,"scale_factor":1.0})");
  EXPECT_EQ(json::debug_string(*d),
            "HostDisplay { index: 3, count: 4, all_displays: false, bounds: ScreenRect { x: 0, y: 0, width: 800, "
            "height: 600 }, refresh_hz: None, rotation: None, scale_factor: 1.0 }");
  EXPECT_EQ(
      json::from_text<HostDisplay>(R"({"index": 3, "count": 4294967296, "bounds": [0, 0, 1, 1]})").error().message,
      "invalid value: integer `4294967296`, expected u32");
}
