#pragma once
// Line pixels: a cheap measure of one recognised text line taken from the
// screen image after recognition: the text height, the spread of brightness
// inside the line's box and whether the text is lighter than its background.
// A pure function of the image and the box.

#include <cstdint>
#include <optional>

#include "core/ocr/ocr_line.h"
#include "engine/ocr/text/ocr_text.h"

namespace kavrel::ocr {

struct LinePixels {
  float text_height = 0.0F;    // mean length of the box's right and left edges
  std::uint8_t contrast = 0;   // 90th minus 10th percentile of the sampled lumas
  bool light_on_dark = false;  // the median luma lies nearer the dark end
  bool operator==(const LinePixels&) const = default;
};

// The box of a quad cut to the image: left, top, right, bottom in pixels.
struct LineBox {
  float left = 0.0F, top = 0.0F, right = 0.0F, bottom = 0.0F;
};

namespace line_pixels {

// Integer luma (299 R + 587 G + 114 B) / 1000 of one pixel.
inline int luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return (299 * int{r} + 587 * int{g} + 114 * int{b}) / 1000;
}

// The quad's bounding box cut to the image; nothing when a coordinate is not finite.
std::optional<LineBox> line_box(const RgbView& image, const Quad& quad);

// Samples at most about 1,024 lumas of the box on a grid; nothing for a box under one
// pixel in either direction, a quad with a non-finite corner, or fewer than 4 samples.
std::optional<LinePixels> measure_line(const RgbView& image, const Quad& quad);

}  // namespace line_pixels
}  // namespace kavrel::ocr
