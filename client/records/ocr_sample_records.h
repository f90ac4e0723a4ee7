#pragma once
// The records of an OCR image sample as the sample buffer stores it and the
// uploader sends it, and of the OCR-session summaries: a rectangle in
// fractions of a reference area, the display block, and the sample's lines.

#include <cstdint>
#include <optional>
#include <string>

#include "core/contract/ocr_records.h"
#include "core/json/io.h"

namespace kavrel::client {

// A rectangle in fractions of a reference area (0 the left or top edge, 1 the
// right or bottom edge): {"x", "y", "w", "h"}, all required. Any JSON number
// reads (integers too); nothing is clamped to 0..1.
struct NormRect {
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
  friend bool operator==(const NormRect&, const NormRect&) = default;
};

// The "display" of an OCR image sample: {"width", "height", "scale_factor"},
// all required. Its record name is "DisplayInfo", like the different display
// section of an OCR-session summary.
struct SampleDisplayInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
  friend bool operator==(const SampleDisplayInfo&, const SampleDisplayInfo&) = default;
};

// One line of an OCR image sample. "quad" and "drop_reason" read as none from
// null or a missing key; "drop_reason" is free text (the drop reason's word).
struct SampleLine {
  std::string text;
  float confidence = 0.0F;
  std::optional<ops::records::Quad> quad;
  bool kept = false;
  std::optional<std::string> drop_reason;
  bool speaker_redacted = false;
  friend bool operator==(const SampleLine&, const SampleLine&) = default;
};

}  // namespace kavrel::client

KAVREL_JSON_DECLARE(kavrel::client::NormRect);
KAVREL_JSON_DECLARE(kavrel::client::SampleDisplayInfo);
KAVREL_JSON_DECLARE(kavrel::client::SampleLine);
