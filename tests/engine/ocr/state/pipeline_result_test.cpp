// The JSON form of one translated screen frame.

#include "engine/ocr/state/pipeline_result.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavrel::auto_ocr {
namespace {

// Pins the JSON text of PipelineResult::to_json, first for a default record, then for one with a
// speaker and non-finite confidences.
TEST(PipelineResult, WritesEveryKeyInByteOrder) {
  PipelineResult r;
  EXPECT_EQ(r.to_json().dump(),
            R"({"avgConfidence":0.0,"detectedLanguage":"","engine":"","lines":[],"modelVersion":"","ocrLatencyMs":0,)"
            R"("ocrText":"","targetLanguage":"","translateLatencyMs":0,"translatedText":"","translationStatus":""})");

  // While unset, the speaker has no key at all, unlike the other strings, which are written empty.
  r.speaker = "Ana";
  r.ocr_text = "hola";
  r.ocr_latency_ms = 12;
  r.avg_confidence = std::numeric_limits<float>::infinity();
  r.lines = {{"hola", {1.5F, 2.0F, 30.0F, 4.0F}, std::numeric_limits<float>::quiet_NaN()}};
  const auto v = r.to_json();
  EXPECT_EQ(v.at("speaker"), "Ana");
  EXPECT_TRUE(v.at("avgConfidence").is_null());
  // These box values are exact in binary, so they print without rounding digits.
  EXPECT_EQ(v.at("lines").dump(), R"([{"bbox":[1.5,2.0,30.0,4.0],"confidence":null,"text":"hola"}])");
  EXPECT_EQ(v.begin().key(), "avgConfidence");
}

}  // namespace
}  // namespace kavrel::auto_ocr
