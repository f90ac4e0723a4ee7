/*
 * Writes one pipeline result as a JSON object, passing its floats through a helper that keeps
 * non-finite numbers out.
 */
#include "engine/ocr/state/pipeline_result.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace kavrel::auto_ocr {
namespace {

// NaN and infinity have no JSON form, so they become null in the value tree itself, not just in
// its printed text.
json::Value number(float v) { return std::isfinite(v) ? json::Value(static_cast<double>(v)) : json::Value(nullptr); }

}  // namespace

json::Value PipelineResult::to_json() const {
  json::Value out = json::Value::object();
  // Without a speaker the key is left out altogether, so readers must test for its presence, not
  // for null.
  if (speaker) out["speaker"] = *speaker;
  out["ocrText"] = ocr_text;
  out["detectedLanguage"] = detected_language;
  out["translatedText"] = translated_text;
  out["targetLanguage"] = target_language;
  out["ocrLatencyMs"] = ocr_latency_ms;
  out["translateLatencyMs"] = translate_latency_ms;
  json::Value list = json::Value::array();
  for (const Line& line : lines) {
    json::Value box = json::Value::array();
    for (const float v : line.bbox) box.push_back(number(v));
    list.push_back({{"text", line.text}, {"confidence", number(line.confidence)}, {"bbox", std::move(box)}});
  }
  out["lines"] = std::move(list);
  out["engine"] = engine;
  out["modelVersion"] = model_version;
  out["avgConfidence"] = number(avg_confidence);
  out["translationStatus"] = translation_status;
  return out;
}

}  // namespace kavrel::auto_ocr
