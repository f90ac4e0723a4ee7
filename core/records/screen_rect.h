#pragma once
// The capture rectangle shared by the engine and the application: pixel
// position of the top-left corner and size. JSON: {"x","y","width","height"},
// all four required, or [x, y, width, height].
//
// Edges (x + width, y + height) are computed in 64 bits, so no rectangle
// overflows.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/io.h"

namespace kavrel::records {

struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Nothing when the rectangle can be captured: each side from 8 to 16384
  // pixels and at most 33,554,432 pixels in all. Otherwise the message
  // "OCR capture area must be at least 8x8 and at most 32 megapixels".
  std::optional<std::string> validate() const;

  // The rectangle grown by 12 pixels left and right and 4 above and below,
  // cut to `bounds`. A rectangle that is not inside `bounds`, or whose padded
  // area would be empty, comes back unchanged.
  ScreenRect padded_within(const ScreenRect& bounds) const;

  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

}  // namespace kavrel::records

KAVREL_JSON_DECLARE(kavrel::records::ScreenRect);
