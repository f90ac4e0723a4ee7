#pragma once
// The result of one read-and-translate pass over a screen image, as the
// automatic screen OCR puts it into "auto-ocr-update".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value_fwd.h"

namespace kavrel::auto_ocr {

struct PipelineResult {
  struct Line {
    std::string text;
    std::array<float, 4> bbox{};  // in the order the OCR stored them
    float confidence = 0.0F;
  };

  std::string ocr_text;
  std::string detected_language;
  std::string translated_text;
  std::string target_language;
  std::vector<Line> lines;
  std::string engine;
  std::string model_version;
  std::string translation_status;
  std::optional<std::string> speaker;  // the sender of a chat line
  std::uint64_t ocr_latency_ms = 0;
  std::uint64_t translate_latency_ms = 0;
  float avg_confidence = 0.0F;

  // camelCase keys in byte order; "speaker" only when present; a float that
  // is not finite is written as null.
  json::Value to_json() const;
};

}  // namespace kavrel::auto_ocr
