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
