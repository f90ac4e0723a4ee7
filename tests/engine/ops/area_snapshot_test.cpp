// The snapshot of a selected area: its refusals, and that the PNG inside the
// base64 text holds exactly the selected pixels.

#include "engine/ops/area_snapshot.h"

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>

namespace kavrel::ops {
namespace {

using kavrel::records::ScreenRect;

// A display image whose pixel (x, y) is (x, y, x ^ y, 255).
DisplayImage pattern(std::uint32_t width, std::uint32_t height) {
  // Widening to size_t before multiplying keeps the byte count from wrapping in 32 bits.
  DisplayImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = &image.rgba[(std::size_t{y} * width + x) * 4];
      // The casts wrap above 255. The images here are at most 64 wide and 48 high, so each pixel
      // names its own coordinates.
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = 255;
    }
  return image;
}

DisplayImage decode(const std::string& base64) {
  // Four base64 characters decode to at most three bytes, so the text's length is more than enough
  // room.
  std::vector<std::uint8_t> bytes(base64.size());
  int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                          static_cast<int>(base64.size()));
  EXPECT_GT(n, 0);
  bytes.resize(static_cast<std::size_t>(n));
  png_image image;
  // libpng's simplified API requires a zeroed struct with the version set before reading begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) << image.message;
  // The format must be set before the buffer is sized, since PNG_IMAGE_SIZE computes from it, and
  // before finish_read, which converts to it.
  image.format = PNG_FORMAT_RGBA;
  DisplayImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) << image.message;
  return out;
}

TEST(AreaSnapshot, Refusals) {
  const DisplayImage image = pattern(64, 48);
  // The display covers x 100 to 164 and y 50 to 98. An area starting at y 91 with height 8 ends at
  // 99, one row too far. The 100-high area also leaves the display, yet expects the size message,
  // so size is checked first. In the last case x 140 is column 40, inside the display but beyond a
  // capture 32 wide.
  const ScreenRect display{100, 50, 64, 48};
  const std::string area_message = "OCR capture area must be at least 8x8 and at most 32 megapixels";
  const struct {
    const char* name;
    DisplayImage image;
    ScreenRect area;
    std::string refusal;
  } cases[] = {
      {"7 by 100", image, {100, 50, 7, 100}, area_message},
      {"too wide", image, {100, 50, 16385, 8}, area_message},
      {"partly left of the display", image, {99, 50, 8, 8}, "Selection is outside the display"},
      {"partly below the display", image, {100, 91, 8, 8}, "Selection is outside the display"},
      {"display larger than its capture", pattern(32, 48), {140, 60, 8, 8}, "Selection is outside the captured screen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shot = snapshot_area(c.image, display, c.area);
    // Must be an ASSERT: calling error() on an expected that holds a value is undefined.
    ASSERT_FALSE(shot.has_value());
    EXPECT_EQ(shot.error(), c.refusal);
  }
}

TEST(AreaSnapshot, ThePngHoldsTheSelectedPixels) {
  const DisplayImage image = pattern(64, 48);
  // A display to the left of the primary one: negative screen coordinates.
  const ScreenRect display{-64, 10, 64, 48};
  const ScreenRect area{-64 + 5, 10 + 7, 9, 40};  // touches the bottom edge
  auto shot = snapshot_area(image, display, area);
  ASSERT_TRUE(shot.has_value()) << shot.error();
  // Padded base64 comes in groups of four, which EVP_DecodeBlock relies on.
  EXPECT_EQ(shot->size() % 4, 0u);
  const DisplayImage png = decode(*shot);
  ASSERT_EQ(png.width, 9u);
  ASSERT_EQ(png.height, 40u);
  for (std::uint32_t y = 0; y < png.height; ++y)
    for (std::uint32_t x = 0; x < png.width; ++x) {
      const auto* p = &png.rgba[(std::size_t{y} * png.width + x) * 4];
      // Subtracting the display's origin turns the area's corner into image pixel (5, 7), so PNG
      // pixel (0, 0) must be 5, 7, 5 ^ 7 = 2, 255.
      ASSERT_EQ(p[0], 5 + x);
      ASSERT_EQ(p[1], 7 + y);
      ASSERT_EQ(p[2], (5 + x) ^ (7 + y));
      ASSERT_EQ(p[3], 255);
    }
}

}  // namespace
}  // namespace kavrel::ops
