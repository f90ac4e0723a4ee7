/*
 * Cuts a selected area out of a captured display and returns it as the base64 text of a PNG. The
 * area is checked in screen coordinates against the display, then relative to the display's corner
 * against the pixel buffer. The row copy does no checks of its own and depends on both having
 * passed.
 */
#include "engine/ops/area_snapshot.h"

#include <cstdint>
#include <cstring>

#include <openssl/evp.h>
#include <png.h>

namespace kavrel::ops {

namespace {

// The 64-bit parameters keep x + w from wrapping for 32-bit fields. Touching edges count as
// inside: x 1820 with width 100 fits a display 1920 wide.
bool contains(std::int64_t outer_x, std::int64_t outer_y, std::int64_t outer_w, std::int64_t outer_h,
              std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  return x >= outer_x && y >= outer_y && x + w <= outer_x + outer_w && y + h <= outer_y + outer_h;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const std::vector<std::uint8_t>& rgba,
                                                                  std::uint32_t width, std::uint32_t height) {
  png_image image;
  // libpng's simplified API requires a zeroed structure with only the version and image fields
  // set.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer this call only reports the needed size; the second call writes the data. A row
  // stride of 0 means rows without padding, as the crop has them.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr))
    return std::unexpected(std::string("PNG encoding failed: ") + image.message);
  std::vector<std::uint8_t> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 0, nullptr))
    return std::unexpected(std::string("PNG encoding failed: ") + image.message);
  png.resize(size);
  return png;
}

std::string to_base64(const std::vector<std::uint8_t>& bytes) {
  // Four characters for every three bytes begun: 5 bytes give 8. EVP_EncodeBlock also writes a
  // closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

std::expected<std::string, std::string> snapshot_area(const DisplayImage& image, const kavrel::records::ScreenRect& display,
                                                      const kavrel::records::ScreenRect& area) {
  if (auto refused = area.validate()) return std::unexpected(std::move(*refused));
  if (!contains(display.x, display.y, display.width, display.height, area.x, area.y, area.width, area.height))
    return std::unexpected(std::string("Selection is outside the display"));
  // A display may start away from the origin: with display.x 1920, an area at 2000 begins at image
  // column 80.
  const std::int64_t rx = std::int64_t{area.x} - display.x;
  const std::int64_t ry = std::int64_t{area.y} - display.y;
  if (!contains(0, 0, image.width, image.height, rx, ry, area.width, area.height) ||
      image.rgba.size() < std::size_t{image.width} * image.height * 4)
    return std::unexpected(std::string("Selection is outside the captured screen"));

  const std::size_t row_bytes = std::size_t{area.width} * 4;
  std::vector<std::uint8_t> crop(row_bytes * area.height);
  for (std::uint32_t row = 0; row < area.height; ++row) {
    // For image width 10, rx 3 and ry 2, the first row starts at byte (2 * 10 + 3) * 4 = 92.
    const std::size_t from = ((static_cast<std::size_t>(ry) + row) * image.width + static_cast<std::size_t>(rx)) * 4;
    std::memcpy(crop.data() + row * row_bytes, image.rgba.data() + from, row_bytes);
  }
  auto png = encode_png(crop, area.width, area.height);
  if (!png) return std::unexpected(std::move(png.error()));
  return to_base64(*png);
}

}  // namespace kavrel::ops
