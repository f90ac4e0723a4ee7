#pragma once
// The default window icon: the first icon of the bundle list, decoded at build
// time into 8-bit RGBA pixels, rows top to bottom.

#include <cstdint>
#include <span>

namespace kavrel::context {

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const unsigned char> rgba;  // width * height * 4 bytes
};

// "icons/32x32.png" of the bundle list, 32 x 32 pixels, 4,096 bytes.
const WindowIcon& default_window_icon();

}  // namespace kavrel::context
