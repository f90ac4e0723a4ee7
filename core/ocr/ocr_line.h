#pragma once
// A line of text as the OCR engine recognises it.

#include <array>
#include <optional>
#include <string>

namespace kavrel::ocr {

// A point in pixels of the image that was read.
struct Point {
  float x = 0.0F;
  float y = 0.0F;
  bool operator==(const Point&) const = default;
};

// A text region as four corners: top-left, top-right, bottom-right, bottom-left.
using Quad = std::array<Point, 4>;

// One recognised line: its text, its box when the recogniser gave one, and
// the recogniser's confidence.
struct OcrLine {
  std::string text;
  std::optional<Quad> bbox;
  float confidence = 0.0F;
};

}  // namespace kavrel::ocr
