#pragma once
// The snapshot of a selected screen area: cut out of the held display image,
// encoded as PNG and the PNG as base64 (standard alphabet, "=" padding). Runs
// on the blocking pool.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/records/screen_rect.h"

namespace kavrel::ops {

// A captured display: 8-bit RGBA pixels, rows top to bottom without padding.
struct DisplayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// The base64 text of the PNG of `area` (screen coordinates) out of `image`, the capture of the
// display at `display`. Refusals, in this order:
//   the area check of records::ScreenRect::validate
//   "Selection is outside the display"          the area is not inside `display`
//   "Selection is outside the captured screen"  relative to the display, not inside the image
//   "PNG encoding failed: {reason}"
std::expected<std::string, std::string> snapshot_area(const DisplayImage& image, const kavrel::records::ScreenRect& display,
                                                      const kavrel::records::ScreenRect& area);

}  // namespace kavrel::ops
