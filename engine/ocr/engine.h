#pragma once
// The OCR engine's detection stage and what recognition shares with it: the
// model session opener, the tensor filler, the text detector, and the step
// that turns detected boxes and their texts into reading-order lines.

#include <string>
#include <utility>
#include <vector>

#include "engine/ocr/geometry.h"

namespace kavrel::ocr::engine {

// Pairs quads and (text, confidence) by position, keeps the pairs with a non-blank text and a
// confidence of at least 0.5, and joins them into lines in reading order.
AssembledText assemble_lines(const std::vector<Quad>& quads,
                             const std::vector<std::pair<std::string, float>>& texts);

}  // namespace kavrel::ocr::engine
