/*
 * Checks, builds and transforms packed RGB images of three bytes per pixel, and finds shapes in
 * masks. The size limits live in image_bytes, which check_view and RgbBitmap::create call before
 * pixels are touched or allocated, and the transforms rely on both. Resizing blends rows and then
 * columns with precomputed weights, and the perspective warp looks up a source point for each
 * target pixel. Border following and the hull code work on masks and points instead. Failure is
 * reported as an error text, an empty bitmap, an empty list or no value, depending on the
 * function.
 */
#include "engine/ocr/recognition/image.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <fmt/format.h>
#include <numbers>

namespace kavrel::ocr {
namespace {

// The product is not checked here, so the view must have passed check_view first.
std::size_t pixel_count(const RgbView& image) { return image.width * image.height; }

}  // namespace

// An empty side has a message of its own; a channel count outside 1 to 4 is refused together with
// oversized images.
std::expected<std::size_t, std::string> image_bytes(std::uint64_t width, std::uint64_t height,
                                                    std::uint64_t channels) {
  if (width == 0 || height == 0) return std::unexpected(fmt::format("Image is empty ({}x{})", width, height));
  // Each factor is checked before the product is formed, so nothing can wrap.
  if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels || channels == 0 ||
      channels > 4) {
    return std::unexpected(fmt::format("Image too large ({}x{}; at most {} per side and {} pixels)", width, height,
                                       kMaxImageSide, kMaxImagePixels));
  }
  return static_cast<std::size_t>(width * height * channels);
}

// The functions below narrow width and height to 32 bits after this check, so kMaxImageSide has to
// stay within that range.
std::expected<void, std::string> check_view(const RgbView& image) {
  auto bytes = image_bytes(image.width, image.height, 3);
  if (!bytes) return std::unexpected(bytes.error());
  if (image.pixels == nullptr) return std::unexpected(std::string{"Image pixels missing"});
  return {};
}

// The pixels start as zero, that is black. warp_perspective relies on this for target pixels it
// leaves unwritten.
std::expected<RgbBitmap, std::string> RgbBitmap::create(std::uint32_t width, std::uint32_t height) {
  auto bytes = image_bytes(width, height, 3);
  if (!bytes) return std::unexpected(bytes.error());
  return RgbBitmap{width, height, std::vector<std::uint8_t>(*bytes, 0)};
}

std::expected<RgbBitmap, std::string> RgbBitmap::copy_of(const RgbView& view) {
  if (auto ok = check_view(view); !ok) return std::unexpected(ok.error());
  const auto w = static_cast<std::uint32_t>(view.width);
  const auto h = static_cast<std::uint32_t>(view.height);
  return RgbBitmap{w, h, std::vector<std::uint8_t>(view.pixels, view.pixels + pixel_count(view) * 3)};
}

// Both public variants end here with 3 or 4 channels; any count other than 3 is read as four bytes
// per pixel. `total` is the size of the packed three-channel result, while `row` and `stride`
// describe the input.
std::expected<RgbBitmap, std::string> RgbBitmap::from_pixels(std::span<const std::uint8_t> bytes,
                                                             std::uint32_t width, std::uint32_t height,
                                                             std::size_t stride, std::size_t channels) {
  auto total = image_bytes(width, height, 3);
  if (!total) return std::unexpected(total.error());
  const std::size_t row = static_cast<std::size_t>(width) * channels;
  if (stride < row) return std::unexpected(fmt::format("Image stride {} is shorter than a row ({} bytes)", stride, row));
  // stride * (height - 1) + row, refused before it could wrap.
  if (height > 1 && stride > (SIZE_MAX - row) / (height - 1)) {
    return std::unexpected(fmt::format("Image stride {} is too large", stride));
  }
  // The last row needs no padding after it: 2 x 3 pixels of RGB with stride 8 need 8 * 2 + 6 = 22
  // bytes. The height is at least 1 here, so the subtraction cannot wrap.
  const std::size_t needed = stride * (height - 1) + row;
  if (bytes.size() < needed) {
    return std::unexpected(fmt::format("Image buffer holds {} bytes, {} needed", bytes.size(), needed));
  }
  std::vector<std::uint8_t> pixels(*total);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = bytes.data() + static_cast<std::size_t>(y) * stride;
    std::uint8_t* dst = pixels.data() + static_cast<std::size_t>(y) * width * 3;
    if (channels == 3) {
      std::memcpy(dst, src, row);
      continue;
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      // The fourth byte is skipped; colours are copied as they are, without blending.
      dst[x * 3] = src[x * 4];
      dst[x * 3 + 1] = src[x * 4 + 1];
      dst[x * 3 + 2] = src[x * 4 + 2];
    }
  }
  return RgbBitmap{width, height, std::move(pixels)};
}

std::expected<RgbBitmap, std::string> RgbBitmap::from_rgb(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                          std::uint32_t height, std::size_t stride) {
  return from_pixels(bytes, width, height, stride, 3);
}

std::expected<RgbBitmap, std::string> RgbBitmap::from_rgba(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                           std::uint32_t height, std::size_t stride) {
  return from_pixels(bytes, width, height, stride, 4);
}

// ------------------------------------------------------------------ resizing
namespace {

float triangle(float x) {
  x = std::abs(x);
  return x < 1.0F ? 1.0F - x : 0.0F;
}

// The weight is 1 at 0 and 0 at distances 1 and 2, and it is negative in between, for example
// -0.0625 at 1.5. Blended values can therefore leave 0 to 255, which to_byte clamps.
float catmull_rom(float x) {
  // Mitchell-Netravali cubic with B = 0, C = 0.5.
  x = std::abs(x);
  if (x < 1.0F) return (1.5F * x - 2.5F) * x * x + 1.0F;
  if (x < 2.0F) return ((-0.5F * x + 2.5F) * x - 4.0F) * x + 2.0F;
  return 0.0F;
}

// sinc(x) sinc(x / 3) within |x| < 3.
float lanczos3(float x) {
  x = std::abs(x);
  // At zero the formula below would be 0 / 0; its limit is 1.
  if (x < 1e-6F) return 1.0F;
  if (x >= 3.0F) return 0.0F;
  const float px = std::numbers::pi_v<float> * x;
  return 3.0F * std::sin(px) * std::sin(px / 3.0F) / (px * px);
}

// The radius beyond which the filter's weight is 0. It has to match the function that kernel picks
// for the same filter, or taps_for would cut off weights or gather useless ones.
float support_of(ResizeFilter filter) {
  switch (filter) {
    case ResizeFilter::linear: return 1.0F;
    case ResizeFilter::catmull_rom: return 2.0F;
    case ResizeFilter::lanczos3: break;
  }
  return 3.0F;
}

float kernel(ResizeFilter filter, float x) {
  switch (filter) {
    case ResizeFilter::linear: return triangle(x);
    case ResizeFilter::catmull_rom: return catmull_rom(x);
    case ResizeFilter::lanczos3: break;
  }
  return lanczos3(x);
}

// For each output position: the first source index and the normalised weights from there on.
struct Taps {
  // Only the first `count` weights of each stretch of `stride` are meaningful; the rest stay 0.
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `stride` per output position
  std::uint32_t stride = 0;
};

Taps taps_for(std::uint32_t from, std::uint32_t to, ResizeFilter filter) {
  const float support = support_of(filter);
  const float ratio = static_cast<float>(from) / static_cast<float>(to);
  // When shrinking, the kernel is widened by the ratio so that the source pixels between two
  // output centres contribute too. When enlarging it keeps its own width.
  const float spread = std::max(ratio, 1.0F);
  const float reach = support * spread;
  Taps t;
  // Room for the widest window: from 100 to 25 with the linear filter the ratio and the reach are
  // 4, which gives a stride of 10.
  t.stride = static_cast<std::uint32_t>(std::ceil(reach)) * 2 + 2;
  t.first.resize(to);
  t.count.resize(to);
  t.weights.assign(static_cast<std::size_t>(to) * t.stride, 0.0F);
  for (std::uint32_t o = 0; o < to; ++o) {
    const float centre = (static_cast<float>(o) + 0.5F) * ratio;
    const auto last_index = static_cast<std::int64_t>(from) - 1;
    // The window is clipped to the source but keeps at least one pixel. In the same example output
    // 0 has its centre at 2, so its window of -2 to 6 becomes source pixels 0 to 5.
    const std::int64_t left = std::clamp(static_cast<std::int64_t>(std::floor(centre - reach)), std::int64_t{0},
                                         last_index);
    std::int64_t right = std::clamp(static_cast<std::int64_t>(std::ceil(centre + reach)), left + 1,
                                    static_cast<std::int64_t>(from));
    right = std::min(right, left + t.stride);
    float* w = t.weights.data() + static_cast<std::size_t>(o) * t.stride;
    float sum = 0;
    for (std::int64_t i = left; i < right; ++i) {
      // Pixel i has its centre at i + 0.5, hence the half subtracted from `centre`; dividing by
      // the spread brings the distance back to the kernel's scale.
      const float d = (static_cast<float>(i) - (centre - 0.5F)) / spread;
      const float k = kernel(filter, d);
      w[i - left] = k;
      sum += k;
    }
    // Scaling the weights to a sum of 1 keeps flat areas at their brightness, also at the borders
    // where part of the window was cut off. A zero sum is left alone to avoid dividing by it.
    if (sum != 0.0F) {
      for (std::int64_t i = left; i < right; ++i) w[i - left] /= sum;
    }
    t.first[o] = static_cast<std::uint32_t>(left);
    t.count[o] = static_cast<std::uint32_t>(right - left);
  }
  return t;
}

// Rounds halves up, which for the values here (never negative once clamped) is rounding half away from zero.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0F, 255.0F) + 0.5F); }

}  // namespace

// Optimised fully: the row loops vectorise, which more than halves the time of a resize.
[[gnu::optimize("O3")]] std::expected<RgbBitmap, std::string> resize(const RgbView& image, std::uint32_t width,
                                                                  std::uint32_t height,
                                             ResizeFilter filter) {
  if (auto ok = check_view(image); !ok) return std::unexpected(ok.error());
  auto out = RgbBitmap::create(width, height);
  if (!out) return out;
  const auto sw = static_cast<std::uint32_t>(image.width);
  const auto sh = static_cast<std::uint32_t>(image.height);
  // An unchanged size needs no filtering, so the pixels are copied exactly.
  if (sw == width && sh == height) return RgbBitmap::copy_of(image);

  // One target row at a time: the source rows blended into a row of floats (source width), then
  // its columns. The scratch row is all the memory beyond the result.
  const std::size_t row_values = static_cast<std::size_t>(sw) * 3;
  std::vector<float> mid(row_values);
  const Taps rows = taps_for(sh, height, filter);
  const Taps cols = taps_for(sw, width, filter);
  for (std::uint32_t y = 0; y < height; ++y) {
    float* __restrict row = mid.data();
    // With equal heights the source row is taken over unweighted, and only the columns are
    // filtered.
    if (sh == height) {
      const std::uint8_t* __restrict src = image.pixels + static_cast<std::size_t>(y) * row_values;
      for (std::size_t i = 0; i < row_values; ++i) row[i] = src[i];
    } else {
      const float* w = rows.weights.data() + static_cast<std::size_t>(y) * rows.stride;
      for (std::uint32_t k = 0; k < rows.count[y]; ++k) {
        const std::uint8_t* __restrict src = image.pixels + static_cast<std::size_t>(rows.first[y] + k) * row_values;
        const float wk = w[k];
        // The first source row overwrites the scratch row, which still holds the previous target
        // row; the later ones add to it.
        if (k == 0) {
          for (std::size_t i = 0; i < row_values; ++i) row[i] = wk * static_cast<float>(src[i]);
        } else {
          for (std::size_t i = 0; i < row_values; ++i) row[i] += wk * static_cast<float>(src[i]);
        }
      }
    }
    std::uint8_t* __restrict dst = out->row(y);
    // Only the height changed, so the blended values are rounded straight into the result.
    if (sw == width) {
      for (std::size_t i = 0; i < row_values; ++i) dst[i] = to_byte(row[i]);
      continue;
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* __restrict w = cols.weights.data() + static_cast<std::size_t>(x) * cols.stride;
      // The scratch row holds unrounded floats, so clamping and rounding happen once, after both
      // directions. Taps count pixels, hence the factor 3.
      const float* __restrict p = row + static_cast<std::size_t>(cols.first[x]) * 3;
      float r = 0, g = 0, b = 0;
      for (std::uint32_t k = 0; k < cols.count[x]; ++k) {
        r += w[k] * p[k * 3];
        g += w[k] * p[k * 3 + 1];
        b += w[k] * p[k * 3 + 2];
      }
      dst[x * 3] = to_byte(r);
      dst[x * 3 + 1] = to_byte(g);
      dst[x * 3 + 2] = to_byte(b);
    }
  }
  return out;
}

// A start outside the image gives an empty bitmap, while a size reaching over the edge is trimmed:
// x = 90 and width 20 in an image 100 wide gives 10 columns. A width or height of 0 fails in
// create and also ends as an empty bitmap.
RgbBitmap cut(const RgbView& image, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  if (!check_view(image)) return {};
  const auto iw = static_cast<std::uint32_t>(image.width);
  const auto ih = static_cast<std::uint32_t>(image.height);
  if (x >= iw || y >= ih) return {};
  width = std::min(width, iw - x);
  height = std::min(height, ih - y);
  auto out = RgbBitmap::create(width, height);
  if (!out) return {};
  for (std::uint32_t r = 0; r < height; ++r) {
    std::memcpy(out->row(r), image.pixels + ((static_cast<std::size_t>(y) + r) * iw + x) * 3,
                static_cast<std::size_t>(width) * 3);
  }
  return std::move(*out);
}

// The sides swap, and each target row reads one source column from top to bottom, starting with
// the rightmost. In a 4 x 2 image the top right pixel (3, 0) lands at (0, 0) and the top left one
// at (0, 3).
RgbBitmap rotate_ccw(const RgbView& image) {
  if (!check_view(image)) return {};
  const auto iw = static_cast<std::uint32_t>(image.width);
  const auto ih = static_cast<std::uint32_t>(image.height);
  auto out = RgbBitmap::create(ih, iw);
  if (!out) return {};
  // New pixel (x', y') is old (iw - 1 - y', x').
  for (std::uint32_t ny = 0; ny < iw; ++ny) {
    std::uint8_t* dst = out->row(ny);
    const std::uint32_t ox = iw - 1 - ny;
    for (std::uint32_t nx = 0; nx < ih; ++nx) {
      const std::uint8_t* src = image.pixels + (static_cast<std::size_t>(nx) * iw + ox) * 3;
      dst[nx * 3] = src[0];
      dst[nx * 3 + 1] = src[1];
      dst[nx * 3 + 2] = src[2];
    }
  }
  return std::move(*out);
}

// ------------------------------------------------------------ border following
std::vector<Contour> find_contours(std::span<const std::uint8_t> mask, std::uint32_t width, std::uint32_t height) {
  std::vector<Contour> contours;
  // An empty or oversized mask, or one whose length does not match the sides, gives no contours.
  if (width == 0 || height == 0 || !image_bytes(width, height, 1) ||
      mask.size() != static_cast<std::size_t>(width) * height) {
    return contours;
  }
  // A frame of unset pixels around the mask spares every bounds check.
  const std::int64_t pw = static_cast<std::int64_t>(width) + 2;
  const std::int64_t ph = static_cast<std::int64_t>(height) + 2;
  // Cell values steer the tracing: 0 is unset, 1 is set and not yet on a traced border, and a
  // label above 1 marks a visited pixel. A negative label marks a visited pixel whose right
  // neighbour was found unset during a trace.
  std::vector<std::int32_t> f(static_cast<std::size_t>(pw * ph), 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      f[static_cast<std::size_t>((y + 1) * pw + x + 1)] = mask[static_cast<std::size_t>(y) * width + x] != 0 ? 1 : 0;
    }
  }
  // Neighbour offsets in clockwise order on screen (y down): E, SE, S, SW, W, NW, N, NE.
  const std::array<std::int64_t, 8> step{1, pw + 1, pw, pw - 1, -1, -pw - 1, -pw, -pw + 1};
  // Expects two neighbouring cells; the 0 at the end is only a fallback for other pairs.
  const auto direction_of = [&](std::int64_t from, std::int64_t to) {
    const std::int64_t d = to - from;
    for (int k = 0; k < 8; ++k) {
      if (step[static_cast<std::size_t>(k)] == d) return k;
    }
    return 0;
  };
  // Takes the one-pixel frame off again, so points are in mask coordinates.
  const auto point_of = [&](std::int64_t at) {
    return PixelPoint{static_cast<std::int32_t>(at % pw - 1), static_cast<std::int32_t>(at / pw - 1)};
  };
  // Labels start at 2 because the counter is raised before use and 1 already means untraced.
  std::int32_t nbd = 1;
  for (std::int64_t y = 1; y < ph - 1; ++y) {
    for (std::int64_t x = 1; x < pw - 1; ++x) {
      const std::int64_t at = y * pw + x;
      const std::int32_t value = f[static_cast<std::size_t>(at)];
      if (value == 0) continue;
      std::int64_t from = 0;
      bool hole = false;
      // An outer border starts at an untraced pixel with nothing to its left, and this test comes
      // first. A hole border starts at a pixel with nothing to its right, even if another border
      // has labelled it. A negative label rules that out, because that side has been followed
      // already.
      if (value == 1 && f[static_cast<std::size_t>(at - 1)] == 0) {
        from = at - 1;
      } else if (value >= 1 && f[static_cast<std::size_t>(at + 1)] == 0) {
        from = at + 1;
        hole = true;
      } else {
        continue;
      }
      ++nbd;
      Contour contour;
      contour.hole = hole;
      // Clockwise around the start from `from` for the first set neighbour.
      const int d0 = direction_of(at, from);
      std::int64_t first = -1;
      for (int k = 0; k < 8; ++k) {
        const std::int64_t n = at + step[static_cast<std::size_t>((d0 + k) % 8)];
        if (f[static_cast<std::size_t>(n)] != 0) {
          first = n;
          break;
        }
      }
      // A lone pixel is a contour of one point. Its negative label keeps it from counting as the
      // start of a hole.
      if (first < 0) {
        f[static_cast<std::size_t>(at)] = -nbd;
        contour.points.push_back(point_of(at));
        contours.push_back(std::move(contour));
        continue;
      }
      std::int64_t prev = first;
      std::int64_t cur = at;
      // Walks the border with `prev` as the cell just left. Thin shapes are walked out and back,
      // so points can repeat: three pixels A, B, C in a row give A, B, C, B.
      while (true) {
        contour.points.push_back(point_of(cur));
        // Counter-clockwise around `cur`, starting after `prev`.
        const int dp = direction_of(cur, prev);
        std::int64_t next = cur;
        bool east_unset = false;
        // The eighth step comes back to `prev`, which is set, so a next cell is found at the
        // latest there.
        for (int k = 1; k <= 8; ++k) {
          const int d = ((dp - k) % 8 + 8) % 8;
          const std::int64_t n = cur + step[static_cast<std::size_t>(d)];
          if (f[static_cast<std::size_t>(n)] != 0) {
            next = n;
            break;
          }
          // The right neighbour counts only if this search passed over it, meaning that the unset
          // area there touches the border being traced.
          if (d == 0) east_unset = true;
        }
        // The negative label replaces an earlier one, while a positive label is given only to
        // pixels that are still untraced.
        if (east_unset) {
          f[static_cast<std::size_t>(cur)] = -nbd;
        } else if (f[static_cast<std::size_t>(cur)] == 1) {
          f[static_cast<std::size_t>(cur)] = nbd;
        }
        // Reaching the start again is not enough, as a border can pass through it several times.
        // The walk ends when it is about to re-enter the start from the cell it was first paired
        // with.
        if (next == at && cur == first) break;
        prev = cur;
        cur = next;
      }
      contours.push_back(std::move(contour));
    }
  }
  return contours;
}

// ------------------------------------------------------------------- the hull
namespace {

// Positive when o, a, b turn from the x axis towards the y axis, 0 when they lie on one line. The
// differences are taken in double to limit rounding.
double cross(const Point& o, const Point& a, const Point& b) {
  return (static_cast<double>(a.x) - o.x) * (static_cast<double>(b.y) - o.y) -
         (static_cast<double>(a.y) - o.y) * (static_cast<double>(b.x) - o.x);
}

}  // namespace

std::vector<Point> convex_hull(std::span<const Point> points) {
  std::vector<Point> p(points.begin(), points.end());
  // The two passes below need the points ordered by x and then y, and without duplicates. Fewer
  // than three distinct points are returned as they are.
  std::ranges::sort(p, [](const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  p.erase(std::unique(p.begin(), p.end()), p.end());
  if (p.size() < 3) return p;
  std::vector<Point> hull(2 * p.size());
  std::size_t k = 0;
  // Builds one side of the hull from left to right. A point is removed when the next one makes no
  // positive turn there, which also drops points in the middle of a straight edge.
  for (const Point& q : p) {
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], q) <= 0) --k;
    hull[k++] = q;
  }
  // The way back starts at the last point but one, and `lower` protects the side already built
  // from removal. Points that all lie on one line come out as just the two ends.
  for (std::size_t i = p.size() - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && cross(hull[k - 2], hull[k - 1], p[i]) <= 0) --k;
    hull[k++] = p[i];
  }
  hull.resize(k - 1);  // the last point repeats the first
  return hull;
}

std::array<Point, 4> min_area_rect(std::span<const Point> points) {
  const std::vector<Point> hull = convex_hull(points);
  if (hull.empty()) return {};
  // One or two hull points have no area, so corners are repeated to give four anyway.
  if (hull.size() == 1) return {hull[0], hull[0], hull[0], hull[0]};
  if (hull.size() == 2) return {hull[0], hull[1], hull[1], hull[0]};
  std::vector<double> angles;
  for (std::size_t i = 0; i + 1 < hull.size(); ++i) {
    const double dx = static_cast<double>(hull[i + 1].x) - hull[i].x;
    const double dy = static_cast<double>(hull[i + 1].y) - hull[i].y;
    // Folds the edge's direction into a quarter turn, because a rectangle turned by 90 degrees has
    // the same sides: an edge at 135 degrees is tried at 45. Only a repeat of the angle just
    // before is skipped.
    const double a = std::abs(std::fmod(std::atan2(dy, dx) + std::numbers::pi, std::numbers::pi / 2));
    if (angles.empty() || angles.back() != a) angles.push_back(a);
  }
  double best = std::numeric_limits<double>::max();
  std::array<Point, 4> out{};
  for (const double a : angles) {
    const double c = std::cos(a);
    const double s = std::sin(a);
    // For each angle the hull is measured along the direction (u) and across it (v). The bounds
    // start at opposite extremes, so the first point sets them all.
    double min_u = std::numeric_limits<double>::max(), max_u = -min_u, min_v = min_u, max_v = -min_u;
    for (const Point& p : hull) {
      const double u = p.x * c + p.y * s;
      const double v = -p.x * s + p.y * c;
      min_u = std::min(min_u, u);
      max_u = std::max(max_u, u);
      min_v = std::min(min_v, v);
      max_v = std::max(max_v, v);
    }
    const double area = (max_u - min_u) * (max_v - min_v);
    // On equal areas the angle tried first wins.
    if (area < best) {
      best = area;
      const auto back = [&](double u, double v) {
        return Point{static_cast<float>(u * c - v * s), static_cast<float>(u * s + v * c)};
      };
      // The corners are turned back into image axes and go round the rectangle. At angle 0, with y
      // down, they are top right, top left, bottom left and bottom right.
      out = {back(max_u, min_v), back(min_u, min_v), back(min_u, max_v), back(max_u, max_v)};
    }
  }
  return out;
}

// ---------------------------------------------------------- perspective warp
namespace {

// The 3 x 3 map (row-major, last entry 1) that carries the rectangle's corners onto `to`.
std::optional<std::array<double, 9>> rectangle_to_quad(double w, double h, const Quad& to) {
  // Fixes the order expected of `to`: top left, top right, bottom right, bottom left.
  // min_area_rect returns its corners in the opposite sense of rotation, so its result needs
  // reordering first.
  const std::array<std::array<double, 2>, 4> from{{{0, 0}, {w, 0}, {w, h}, {0, h}}};
  double m[8][9] = {};
  for (int i = 0; i < 4; ++i) {
    const double x = from[static_cast<std::size_t>(i)][0];
    const double y = from[static_cast<std::size_t>(i)][1];
    const double u = to[static_cast<std::size_t>(i)].x;
    const double v = to[static_cast<std::size_t>(i)].y;
    double* r0 = m[2 * i];
    double* r1 = m[2 * i + 1];
    // Each corner gives two equations: u = (h0 x + h1 y + h2) / (h6 x + h7 y + 1) multiplied out,
    // and the same for v with h3 to h5. The ninth column is the right-hand side.
    r0[0] = x, r0[1] = y, r0[2] = 1, r0[6] = -x * u, r0[7] = -y * u, r0[8] = u;
    r1[3] = x, r1[4] = y, r1[5] = 1, r1[6] = -x * v, r1[7] = -y * v, r1[8] = v;
  }
  // Elimination clears each column above and below the pivot, so at the end every unknown is a
  // single division. Taking the largest pivot limits rounding errors.
  for (int col = 0; col < 8; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 8; ++r) {
      if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
    }
    // Written as a negation so that a NaN is refused as well. Corners that fall together or lie on
    // one line can end here.
    if (!(std::abs(m[pivot][col]) > 1e-12)) return std::nullopt;
    if (pivot != col) std::swap(m[pivot], m[col]);
    for (int r = 0; r < 8; ++r) {
      if (r == col) continue;
      const double f = m[r][col] / m[col][col];
      for (int k = col; k < 9; ++k) m[r][k] -= f * m[col][k];
    }
  }
  std::array<double, 9> hm{};
  for (int i = 0; i < 8; ++i) hm[static_cast<std::size_t>(i)] = m[i][8] / m[i][i];
  hm[8] = 1;
  const double det = hm[0] * (hm[4] * hm[8] - hm[5] * hm[7]) - hm[1] * (hm[3] * hm[8] - hm[5] * hm[6]) +
                     hm[2] * (hm[3] * hm[7] - hm[4] * hm[6]);
  // A map with almost no determinant would squash the rectangle onto a line or a point, so it is
  // refused.
  if (!std::isfinite(det) || std::abs(det) < 1e-12) return std::nullopt;
  return hm;
}

}  // namespace

std::optional<RgbBitmap> warp_perspective(const RgbView& image, const Quad& corners, std::uint32_t width,
                                          std::uint32_t height) {
  if (!check_view(image)) return std::nullopt;
  for (const Point& p : corners) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
  }
  // The map leads from target to source, so each target pixel is looked up once and the result has
  // no holes from scattered writes.
  const auto map = rectangle_to_quad(width, height, corners);
  if (!map) return std::nullopt;
  auto out = RgbBitmap::create(width, height);
  if (!out) return std::nullopt;
  const auto& hm = *map;
  const auto iw = static_cast<std::int64_t>(image.width);
  const auto ih = static_cast<std::int64_t>(image.height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* dst = out->row(y);
    for (std::uint32_t x = 0; x < width; ++x) {
      const double d = hm[6] * x + hm[7] * y + hm[8];
      if (d == 0) continue;
      const double sx = (hm[0] * x + hm[1] * y + hm[2]) / d;
      const double sy = (hm[3] * x + hm[4] * y + hm[5]) / d;
      // The negated tests also catch NaN. The upper bounds leave room for the neighbour to the
      // right and below: in an image 100 wide, 98.9 blends columns 98 and 99, while 99.0 stays
      // black. An image one pixel wide or high therefore gives only black.
      if (!(sx >= 0) || !(sy >= 0) || !(sx < static_cast<double>(iw - 1)) || !(sy < static_cast<double>(ih - 1))) {
        continue;  // black
      }
      // Both coordinates are at least 0 here, so truncation rounds down and fx and fy lie in [0,
      // 1).
      const auto x0 = static_cast<std::int64_t>(sx);
      const auto y0 = static_cast<std::int64_t>(sy);
      const double fx = sx - static_cast<double>(x0);
      const double fy = sy - static_cast<double>(y0);
      const std::uint8_t* p00 = image.pixels + (y0 * iw + x0) * 3;
      const std::uint8_t* p10 = p00 + 3;
      const std::uint8_t* p01 = p00 + iw * 3;
      const std::uint8_t* p11 = p01 + 3;
      // Blends along x in both rows and then along y: values 10 and 30 at fx = 0.25 give 15. The
      // result stays between the four bytes and needs no clamp; its fraction is cut off, not
      // rounded as in resize.
      for (int c = 0; c < 3; ++c) {
        const double top = p00[c] + (p10[c] - p00[c]) * fx;
        const double bottom = p01[c] + (p11[c] - p01[c]) * fx;
        dst[x * 3 + static_cast<std::uint32_t>(c)] = static_cast<std::uint8_t>(top + (bottom - top) * fy);
      }
    }
  }
  return std::move(*out);
}

}  // namespace kavrel::ocr
