// The records of an OCR image sample: NormRect, SampleDisplayInfo and SampleLine.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "client/records/ocr_sample_records.h"

namespace json = kavrel::json;
using namespace kavrel::client;
using kavrel::ops::records::Quad;

namespace {

// "" when the text reads as T, from the text and from its parsed value alike.
template <class T>
std::string refusal(const std::string& text) {
  auto from_text = json::from_text<T>(text);
  auto from_value = json::from_value<T>(json::Value::parse(text));
  EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
  if (from_text) return "";
  return from_text.error().message;
}

}  // namespace

TEST(OcrSampleRecords, ReadingRules) {
  struct Case {
    std::string (*read)(const std::string&);
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {refusal<NormRect>, R"({"x": 0, "y": 0.5, "w": 1, "h": 0.25})", ""},
      {refusal<NormRect>, R"({"x": -0.5, "y": 2, "w": 1e300, "h": 0})", ""},  // never clamped
      {refusal<NormRect>, R"({"x": 0, "y": 0, "w": 1})", "missing field `h`"},
      {refusal<NormRect>, R"({"x": 0, "y": 0, "w": 1, "h": "1"})", "invalid type: string \"1\", expected f64"},
      {refusal<NormRect>, R"({"x": null, "y": 0, "w": 1, "h": 1})", "invalid type: null, expected f64"},
      {refusal<SampleDisplayInfo>, R"({"width": 2560, "height": 1440, "scale_factor": 2})", ""},
      {refusal<SampleDisplayInfo>, R"({"width": 2560, "height": -1, "scale_factor": 1})",
       "invalid value: integer `-1`, expected u32"},
      {refusal<SampleDisplayInfo>, R"({"width": 4294967296, "height": 1, "scale_factor": 1})",
       "invalid value: integer `4294967296`, expected u32"},
      {refusal<SampleDisplayInfo>, R"({"width": 1, "height": 1})", "missing field `scale_factor`"},
      {refusal<SampleDisplayInfo>, "null", "invalid type: null, expected struct DisplayInfo"},
      {refusal<NormRect>, "[0, 0, 1]", "invalid length 3, expected struct NormRect with 4 elements"},
      {refusal<SampleLine>, R"({"text": "gg", "confidence": 1, "kept": true, "speaker_redacted": false})", ""},
      {refusal<SampleLine>,
       R"({"text": "gg", "confidence": 0.4, "quad": [[0,0],[9,0],[9,9],[0,9]], "kept": false,)"
       R"( "drop_reason": "any words here", "speaker_redacted": true})",
       ""},
      {refusal<SampleLine>, R"({"text": "gg", "confidence": 1, "speaker_redacted": false})", "missing field `kept`"},
      {refusal<SampleLine>, R"({"text": "gg", "confidence": 1, "kept": 1, "speaker_redacted": false})",
       "invalid type: integer `1`, expected a boolean"},
      {refusal<SampleLine>,
       R"({"text": "gg", "confidence": 1, "quad": [[0,0],[9,0]], "kept": true, "speaker_redacted": false})",
       "invalid length 2, expected an array of length 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(c.text), c.error);
  }
}

TEST(OcrSampleRecords, ValuesAndWrittenForms) {
  EXPECT_EQ(*json::from_text<NormRect>(R"({"x": 0, "y": 0.5, "w": 1, "h": 0.25})"), (NormRect{0.0, 0.5, 1.0, 0.25}));
  EXPECT_EQ(*json::to_text(NormRect{0.0, 0.5, 1.0, 0.25}), R"({"x":0.0,"y":0.5,"w":1.0,"h":0.25})");
  EXPECT_EQ(json::to_value(NormRect{0.0, 0.5, 1.0, 0.25}).dump(), R"({"h":0.25,"w":1.0,"x":0.0,"y":0.5})");
  // Not finite: written as null, which does not read back.
  const std::string inf = *json::to_text(NormRect{std::numeric_limits<double>::infinity(), 0, 1, 1});
  EXPECT_EQ(inf, R"({"x":null,"y":0.0,"w":1.0,"h":1.0})");
  EXPECT_FALSE(json::from_text<NormRect>(inf));

  EXPECT_EQ(*json::to_text(SampleDisplayInfo{2560, 1440, 2.0}), R"({"width":2560,"height":1440,"scale_factor":2.0})");

  const SampleLine kept{"gg", 1.0F, std::nullopt, true, std::nullopt, false};
  EXPECT_EQ(*json::to_text(kept),
            R"({"text":"gg","confidence":1.0,"quad":null,"kept":true,"drop_reason":null,"speaker_redacted":false})");
  const SampleLine dropped{"[Bob] hi", 0.5F, Quad{{{0, 0}, {9, 0}, {9, 9}, {0, 9}}}, false, "low_confidence", true};
  const std::string text = *json::to_text(dropped);
  EXPECT_EQ(text, R"({"text":"[Bob] hi","confidence":0.5,"quad":[[0.0,0.0],[9.0,0.0],[9.0,9.0],[0.0,9.0]],)"
                  R"("kept":false,"drop_reason":"low_confidence","speaker_redacted":true})");
  EXPECT_EQ(*json::from_text<SampleLine>(text), dropped);
  EXPECT_EQ(json::from_text<SampleLine>(R"({"text":"a","text":"b","confidence":1,"kept":true,"speaker_redacted":false})")
                .error()
                .message,
            "duplicate field `text`");
}

namespace {

OcrImageSample region_sample() {
  OcrImageSample s;
  s.sample_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  s.ocr_session_id = "run-7";
  s.kind = "region";
  s.trigger = "low_confidence";
  s.captured_at = "2026-12-20T16:20:00Z";
  s.image_format = "png";
  s.width = 640;
  s.height = 200;
  s.source_width = 2560;
  s.source_height = 1440;
  s.game_id = "g1";
  s.exe_name = "game.x86_64";
  s.window_mode = "borderless";
  s.display = {2560, 1440, 1.25};
  s.region_in_window = NormRect{0.1, 0.5, 0.25, 0.125};
  s.region_in_monitor = NormRect{0.1, 0.5, 0.25, 0.125};
  s.ocr_engine = "local";
  s.model_version = "3";
  s.lines = {SampleLine{"[Bob] gg", 0.5F, std::nullopt, true, std::nullopt, true}};
  return s;
}

}  // namespace

TEST(OcrSampleRecords, ImageSampleWritesEveryKeyInOrderAndReadsBack) {
  const OcrImageSample s = region_sample();
  const std::string text = *json::to_text(s);
  EXPECT_EQ(text,
            R"({"sample_id":"0f8fad5b-d9cb-469f-a165-70867728950e","ocr_session_id":"run-7","kind":"region",)"
            R"("trigger":"low_confidence","captured_at":"2026-12-20T16:20:00Z","image_format":"png","width":640,)"
            R"("height":200,"source_width":2560,"source_height":1440,"game_id":"g1","exe_name":"game.x86_64",)"
            R"("window_mode":"borderless","display":{"width":2560,"height":1440,"scale_factor":1.25},)"
            R"("region_in_window":{"x":0.1,"y":0.5,"w":0.25,"h":0.125},)"
            R"("region_in_monitor":{"x":0.1,"y":0.5,"w":0.25,"h":0.125},"ocr_engine":"local","model_version":"3",)"
            R"("preprocessing":{"upscale":1.0,"invert":false,"source":"default"},)"
            R"("lines":[{"text":"[Bob] gg","confidence":0.5,"quad":null,"kept":true,"drop_reason":null,)"
            R"("speaker_redacted":true}]})");
  EXPECT_EQ(*json::from_text<OcrImageSample>(text), s);

  // The four optionals absent: none, and written again as null.
  auto bare = json::Value::parse(text);
  for (const char* k : {"game_id", "exe_name", "window_mode", "region_in_window"}) bare.erase(k);
  bare["extra"] = json::Value::parse(R"({"any": [1, 2]})");
  auto back = json::from_value<OcrImageSample>(bare);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_FALSE(back->game_id || back->exe_name || back->window_mode || back->region_in_window);
  const std::string again = *json::to_text(*back);
  EXPECT_NE(again.find(R"("game_id":null,"exe_name":null,"window_mode":null)"), std::string::npos) << again;
  EXPECT_NE(again.find(R"("region_in_window":null)"), std::string::npos) << again;
}

TEST(OcrSampleRecords, ImageSampleRefusals) {
  const std::string good = *json::to_text(region_sample());
  struct Case {
    const char* key;
    const char* value;  // nullptr: the key is removed
    const char* error;
  };
  const Case cases[] = {
      {"lines", nullptr, "missing field `lines`"},
      {"sample_id", nullptr, "missing field `sample_id`"},
      {"preprocessing", nullptr, "missing field `preprocessing`"},
      {"width", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"width", "-1", "invalid value: integer `-1`, expected u32"},
      {"preprocessing", R"({"upscale": 1, "invert": false})", "missing field `source`"},
      {"lines", R"([{"text": "a", "confidence": 1, "speaker_redacted": false}])", "missing field `kept`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto v = json::Value::parse(good);
    if (c.value)
      v[c.key] = json::Value::parse(c.value);
    else
      v.erase(c.key);
    auto read = json::from_text<OcrImageSample>(v.dump());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.error);
  }
  // A key given twice names the key.
  const std::string twice = R"({"kind":"region",)" + good.substr(1);
  EXPECT_EQ(json::from_text<OcrImageSample>(twice).error().message, "duplicate field `kind`");
}

TEST(OcrSampleRecords, BufferIndexEntryDefaultsAndOmissions) {
  using ocr_buffer::BufferedSample;
  const BufferedSample fresh{"id-1", 100, 340, 300, false, std::nullopt, std::nullopt, "user-1", 0};
  EXPECT_EQ(*json::to_text(fresh),
            R"({"sample_id":"id-1","created_at":100,"disk_bytes":340,"image_bytes":300,"metadata_posted":false,)"
            R"("owner":"user-1","attempts":0})");
  auto minimal = json::from_text<BufferedSample>(R"({"sample_id":"a","created_at":1,"disk_bytes":2,"image_bytes":3})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (BufferedSample{"a", 1, 2, 3, false, std::nullopt, std::nullopt, std::nullopt, 0}));
  EXPECT_EQ(json::from_text<BufferedSample>(R"({"sample_id":"a","created_at":1,"image_bytes":3})").error().message,
            "missing field `disk_bytes`");
}
