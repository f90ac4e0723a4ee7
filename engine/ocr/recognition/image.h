#pragma once
// Images of the OCR engine: an owning 8-bit RGB image built from outside
// buffers only after their size is checked, and the image operations the
// engine needs (resizing, border following of binary masks, convex hull,
// minimum-area rectangle, perspective warp, quarter turns).
//
// Functions that read an image take the RgbView (core/records/rgb_image.h),
// so borrowed pixels and owned bitmaps go through the same code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/ocr/recognition/geometry.h"
#include "engine/ocr/text/ocr_text.h"

namespace kavrel::ocr {

// Limits on every image the engine takes in or makes.
inline constexpr std::uint32_t kMaxImageSide = 32768;
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 26;  // 67,108,864

// The byte count of a width x height image of `channels` bytes per pixel, or why such an image is
// refused: "Image is empty ({w}x{h})", "Image too large ({w}x{h}; at most {side} per side and {pixels}
// pixels)". Checked before anything is allocated; no product can overflow.
std::expected<std::size_t, std::string> image_bytes(std::uint64_t width, std::uint64_t height,
                                                    std::uint64_t channels);

// An owning RGB image, 3 bytes per pixel, rows top to bottom without padding.
class RgbBitmap {
 public:
  RgbBitmap() = default;  // 0 x 0

  // A black image.
  static std::expected<RgbBitmap, std::string> create(std::uint32_t width, std::uint32_t height);
  // A copy of a view ("Image pixels missing" for a non-empty view without pixels).
  static std::expected<RgbBitmap, std::string> copy_of(const RgbView& view);
  // From outside buffers of 3 (RGB) or 4 (RGBA, alpha dropped) bytes per pixel whose rows start
  // `stride` bytes apart. Refused: the size checks of image_bytes; "Image stride {s} is shorter than a
  // row ({n} bytes)"; "Image stride {s} is too large"; "Image buffer holds {n} bytes, {m} needed".
  static std::expected<RgbBitmap, std::string> from_rgb(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                        std::uint32_t height, std::size_t stride);
  static std::expected<RgbBitmap, std::string> from_rgba(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                         std::uint32_t height, std::size_t stride);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }
  RgbView view() const { return RgbView{width_, height_, pixels_.data()}; }
  const std::vector<std::uint8_t>& bytes() const { return pixels_; }
  std::uint8_t* row(std::uint32_t y) { return pixels_.data() + static_cast<std::size_t>(y) * width_ * 3; }
  const std::uint8_t* row(std::uint32_t y) const {
    return pixels_.data() + static_cast<std::size_t>(y) * width_ * 3;
  }

 private:
  RgbBitmap(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels)
      : width_(width), height_(height), pixels_(std::move(pixels)) {}
  static std::expected<RgbBitmap, std::string> from_pixels(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                           std::uint32_t height, std::size_t stride,
                                                           std::size_t channels);
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

// None when a view can be read: a size image_bytes accepts and pixels present.
std::expected<void, std::string> check_view(const RgbView& image);

enum class ResizeFilter : std::uint8_t {
  linear,       // triangle kernel, support 1
  catmull_rom,  // cubic kernel (B = 0, C = 0.5), support 2
  lanczos3,     // windowed sinc, support 3
};

// Each axis resampled on its own; on shrinking the kernel widens by the scale so every source pixel
// counts. Results are rounded and clamped to 0..255. Refused: the view's check, or a target size
// image_bytes refuses. A target of the source's size is an exact copy.
std::expected<RgbBitmap, std::string> resize(const RgbView& image, std::uint32_t width, std::uint32_t height,
                                             ResizeFilter filter = ResizeFilter::linear);

// The pixels of `image` inside the rectangle, which is cut to the image (an empty bitmap when
// nothing is left).
RgbBitmap cut(const RgbView& image, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

// The image turned a quarter counter-clockwise: the old top-right corner becomes the top-left.
RgbBitmap rotate_ccw(const RgbView& image);

struct PixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PixelPoint&) const = default;
};

struct Contour {
  std::vector<PixelPoint> points;  // every border pixel, in the order the border is followed
  bool hole = false;               // the border of a hole, else an outer border
};

// The borders of the set pixels (non-zero bytes) of a width x height mask, 8-connected, by raster
// scan and border following; borders come in the order they are found. Outside the mask counts
// as unset. A mask of the wrong byte count yields nothing.
std::vector<Contour> find_contours(std::span<const std::uint8_t> mask, std::uint32_t width, std::uint32_t height);

// The convex hull, counter-clockwise (in y-up terms) from the point of least x (then least y);
// collinear points are left out. Fewer than three distinct points come back as they are, distinct.
std::vector<Point> convex_hull(std::span<const Point> points);

// The rectangle of least area that holds the points, by rotating calipers over their hull: each
// hull edge but the closing one gives a direction folded into [0, pi/2); the first of equal areas
// wins. One point gives four equal corners, two points a, b give a, b, b, a. Corners are not ordered.
std::array<Point, 4> min_area_rect(std::span<const Point> points);

// The width x height image that the perspective transform carrying corners[0..3] onto (0, 0),
// (width, 0), (width, height), (0, height) makes of `image`: each pixel is sampled bilinearly at the
// source point mapped onto it (truncated to 8 bits), black where the 2 x 2 neighbourhood is not
// wholly inside the image. None when the corners admit no such transform or the size is refused.
std::optional<RgbBitmap> warp_perspective(const RgbView& image, const Quad& corners, std::uint32_t width,
                                          std::uint32_t height);

}  // namespace kavrel::ocr
