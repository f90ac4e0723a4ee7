#pragma once
// An axis-aligned text box for OCR tests.

#include "core/ocr/ocr_line.h"

namespace kavrel::ocr::fixtures {

inline Quad axis_quad(float x0, float y0, float x1, float y1) {
  return Quad{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
}

}  // namespace kavrel::ocr::testing
