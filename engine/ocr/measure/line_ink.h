#pragma once
// Line ink: the colour of a text line's letters at its start (the head, where
// game chats print the sender, channel or time stamp) and further right (the
// tail, the message), each judged against the line's own background. Game
// chat text is drawn with a dark outline or shadow; a colour counts as ink
// only next to such a dark pixel. A pure function of the image and the box.

#include <cstdint>
#include <optional>

#include "core/ocr/ocr_line.h"
#include "engine/ocr/text/ocr_text.h"

namespace kavrel::ocr {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct LineInk {
  std::optional<Rgb> head;
  std::optional<Rgb> tail;
  bool operator==(const LineInk&) const = default;
};

namespace line_ink {

// The ink colour of the window [x0, x1) x [y0, y1) (image pixels, cut to the image):
// the median of the sampled colours most unlike the window's background that sit next to
// a pixel at least 96 darker. Nothing for an empty window, fewer than 12 samples, or ink
// on fewer than 4 % of the samples.
std::optional<Rgb> window_ink(const RgbView& image, float x0, float x1, float y0, float y1);

// Head and tail ink of a line; both absent for a quad with a non-finite corner or a box
// narrower than 2 or lower than 4 pixels.
LineInk measure_line(const RgbView& image, const Quad& quad);

}  // namespace line_ink
}  // namespace kavrel::ocr
