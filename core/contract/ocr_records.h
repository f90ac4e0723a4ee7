#pragma once
// Reply records of the picture-OCR operations ("ocr.recognize_translate").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/io.h"

namespace kavrel::ops::records {

// One recognised line of a picture.
struct OcrLine {
  std::string text;
  float confidence = 0.0F;
  // Four corner points [x, y]; none: the engine gave no box.
  std::optional<std::vector<std::vector<float>>> bbox;
};

// The engine's result of one picture, as the page receives it.
struct OcrTranslateResult {
  std::optional<std::string> speaker;
  std::string ocr_text;
  std::string detected_language;
  std::string translated_text;
  std::string target_language;
  std::uint64_t ocr_latency_ms = 0;
  std::uint64_t translate_latency_ms = 0;
  std::vector<OcrLine> lines;
  std::string engine;
  std::string model_version;
  float avg_confidence = 0.0F;
  std::string translation_status;
};

}  // namespace kavrel::ops::records

KAVREL_JSON_DECLARE(kavrel::ops::records::OcrLine);
KAVREL_JSON_DECLARE(kavrel::ops::records::OcrTranslateResult);
