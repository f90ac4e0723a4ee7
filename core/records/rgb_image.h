#pragma once
// RGB pictures as the engine and the application hold them: 3 bytes per
// pixel (red, green, blue), rows top to bottom without padding. RgbImage owns
// its pixels; RgbView borrows them (from an RgbImage, a bitmap or a host
// frame) for the code that only reads.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavrel::records {

struct RgbView {
  std::size_t width = 0;
  std::size_t height = 0;
  const std::uint8_t* pixels = nullptr;  // width * height * 3 bytes, row by row
  // The pixel at (x, y) as 0xRRGGBB; (x, y) must lie inside the picture.
  std::uint32_t packed(std::size_t x, std::size_t y) const {
    const std::uint8_t* p = pixels + (y * width + x) * 3;
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  }
};

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // pixels.size() == width * height * 3
  RgbView view() const { return RgbView{width, height, pixels.data()}; }
  friend bool operator==(const RgbImage&, const RgbImage&) = default;
};

}  // namespace kavrel::records
