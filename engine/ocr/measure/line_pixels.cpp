/*
 * Cuts a recognised line's quad to the image, samples luma on a regular grid inside that box, and
 * reads contrast and polarity from percentiles of the sorted samples. measure_line depends on
 * line_box for both the finiteness check and the clipping, which bound the pixel indices computed
 * afterwards. Nothing is kept between calls.
 */
#include "engine/ocr/measure/line_pixels.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/ocr/recognition/geometry.h"

namespace kavrel::ocr::line_pixels {
namespace {

// The negated test sends NaN to 0 as well as negatives; the upper cap matters because casting an
// out-of-range float to an integer is undefined.
std::uint32_t truncated(float v) {
  if (!(v > 0.0F)) return 0;
  if (v >= 4294967296.0F) return UINT32_MAX;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<LineBox> line_box(const RgbView& image, const Quad& quad) {
  float min_x = quad[0].x, max_x = quad[0].x, min_y = quad[0].y, max_y = quad[0].y;
  for (const Point& p : quad) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  // A quad wholly outside the image still yields a box, but an inverted one: x from -20 to -5
  // gives left 0 and right -5. Callers must test the extent.
  return LineBox{std::max(min_x, 0.0F), std::max(min_y, 0.0F), std::min(max_x, static_cast<float>(image.width)),
                 std::min(max_y, static_cast<float>(image.height))};
}

std::optional<LinePixels> measure_line(const RgbView& image, const Quad& quad) {
  const auto box = line_box(image, quad);
  if (!box) return std::nullopt;
  const float text_height = (geometry::distance(quad[1], quad[2]) + geometry::distance(quad[0], quad[3])) / 2.0F;
  if (!(text_height > 0.0F) || box->right - box->left < 1.0F || box->bottom - box->top < 1.0F) return std::nullopt;
  const std::uint32_t x0 = truncated(box->left), x1 = truncated(box->right);
  const std::uint32_t y0 = truncated(box->top), y1 = truncated(box->bottom);
  if (y0 >= y1 || x0 >= x1) return std::nullopt;

  const double area = static_cast<double>(x1 - x0) * static_cast<double>(y1 - y0);
  // A 400 x 40 box gives 16000 / 1024 = 15.6, root 3.95, so step 4 and 100 x 10 = 1000 samples.
  const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(std::sqrt(area / 1024.0))));
  std::vector<std::uint8_t> lumas;
  lumas.reserve(1100);
  for (std::size_t y = y0; y < y1; y += step)
    for (std::size_t x = x0; x < x1; x += step) {
      const std::uint8_t* p = image.pixels + (y * image.width + x) * 3;
      lumas.push_back(static_cast<std::uint8_t>(luma(p[0], p[1], p[2])));
    }
  if (lumas.size() < 4) return std::nullopt;
  std::ranges::sort(lumas);
  const float last = static_cast<float>(lumas.size() - 1);
  auto at = [&](float q) { return int{lumas[static_cast<std::size_t>(std::lround(q * last))]}; };
  const int p10 = at(0.1F), p50 = at(0.5F), p90 = at(0.9F);
  return LinePixels{text_height, static_cast<std::uint8_t>(p90 - p10), (p90 - p50) > (p50 - p10)};
}

}  // namespace kavrel::ocr::line_pixels
