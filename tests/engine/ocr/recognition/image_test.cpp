// Images of the OCR engine: size checks before allocation, buffers from
// outside, resizing, border following, hull, minimum-area rectangle and the
// perspective warp.

#include "engine/ocr/recognition/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavrel::ocr {
namespace {

// A w x h image whose pixel (x, y) is (x, y, x + y) (mod 256).
RgbBitmap gradient(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      bytes.push_back(static_cast<std::uint8_t>(x));
      bytes.push_back(static_cast<std::uint8_t>(y));
      bytes.push_back(static_cast<std::uint8_t>(x + y));
    }
  }
  return *RgbBitmap::from_rgb(bytes, w, h, std::size_t{w} * 3);
}

const std::uint8_t* at(const RgbBitmap& image, std::uint32_t x, std::uint32_t y) { return image.row(y) + x * 3; }

TEST(ImageSize, EmptyAndHugeSizesAreRefusedBeforeAllocation) {
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t w, h, channels;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {0, 10, 3, "Image is empty (0x10)"},
      {10, 0, 4, "Image is empty (10x0)"},
      {1, 5000, 3, nullptr},
      {32768, 2048, 4, nullptr},
      {32769, 1, 3, "Image too large (32769x1; at most 32768 per side and 67108864 pixels)"},
      {32768, 2049, 3, "Image too large (32768x2049; at most 32768 per side and 67108864 pixels)"},
      // Products that would wrap a 64-bit count.
      {big, big, 3, "Image too large"},
      {std::uint64_t{1} << 32, std::uint64_t{1} << 32, 4, "Image too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    const auto bytes = image_bytes(c.w, c.h, c.channels);
    if (c.error == nullptr) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error();
      EXPECT_EQ(*bytes, c.w * c.h * c.channels);
    } else {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_TRUE(bytes.error().starts_with(c.error)) << bytes.error();
    }
  }
  EXPECT_FALSE(RgbBitmap::create(0, 0).has_value());
  EXPECT_FALSE(RgbBitmap::create(40000, 40000).has_value());
  EXPECT_FALSE(check_view(RgbView{4, 4, nullptr}).has_value());
}

TEST(ImageBuffers, RgbaRowsWithPaddingBecomeRgb) {
  // 2 x 2 RGBA with a stride of 12 bytes (4 bytes of padding per row).
  const std::vector<std::uint8_t> rgba{1, 2, 3, 255, 4, 5, 6, 255, 0, 0, 0, 0,
                                       7, 8, 9, 128, 10, 11, 12, 0, 9, 9, 9, 9};
  const auto image = RgbBitmap::from_rgba(rgba, 2, 2, 12);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->bytes(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // The last row need not carry its padding.
  EXPECT_TRUE(RgbBitmap::from_rgba(std::span(rgba).first(20), 2, 2, 12).has_value());
}

TEST(ImageBuffers, WrongStridesAndShortBuffersAreClearErrors) {
  const std::vector<std::uint8_t> bytes(64, 0);
  const struct {
    std::uint32_t w, h;
    std::size_t stride;
    bool rgba;
    std::string error;
  } cases[] = {
      {4, 2, 12, true, "Image stride 12 is shorter than a row (16 bytes)"},
      {4, 4, 16, true, ""},
      {4, 5, 16, true, "Image buffer holds 64 bytes, 80 needed"},
      {2, 3, std::numeric_limits<std::size_t>::max() / 2, false, "Image stride 9223372036854775807 is too large"},
      {64, 1, 192, false, "Image buffer holds 64 bytes, 192 needed"},
      {0, 4, 16, true, "Image is empty (0x4)"},
      {1, 40000, 3, false, "Image too large (1x40000; at most 32768 per side and 67108864 pixels)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto image = c.rgba ? RgbBitmap::from_rgba(bytes, c.w, c.h, c.stride)
                              : RgbBitmap::from_rgb(bytes, c.w, c.h, c.stride);
    if (c.error.empty()) {
      EXPECT_TRUE(image.has_value());
    } else {
      ASSERT_FALSE(image.has_value());
      EXPECT_EQ(image.error(), c.error);
    }
  }
}

TEST(Resize, SameSizeIsAnExactCopyAndFlatImagesStayFlat) {
  const RgbBitmap g = gradient(7, 5);
  EXPECT_EQ(resize(g.view(), 7, 5)->bytes(), g.bytes());
  const std::vector<std::uint8_t> grey(10 * 6 * 3, 77);
  const auto flat = RgbBitmap::from_rgb(grey, 10, 6, 30);
  for (const ResizeFilter filter : {ResizeFilter::linear, ResizeFilter::catmull_rom, ResizeFilter::lanczos3}) {
    for (const auto& [w, h] : {std::pair{3U, 2U}, {31U, 17U}, {1U, 1U}, {10U, 1U}}) {
      const auto out = resize(flat->view(), w, h, filter);
      ASSERT_TRUE(out.has_value());
      ASSERT_EQ(out->bytes().size(), std::size_t{w} * h * 3);
      for (const std::uint8_t v : out->bytes()) ASSERT_EQ(v, 77);
    }
  }
}

TEST(Resize, LinearHalvingAveragesAndEnlargingInterpolates) {
  // One row 0, 100, 200, 100: halved, every output sees a triangle of its two source pixels and
  // their neighbours.
  const std::vector<std::uint8_t> row{0, 0, 0, 100, 100, 100, 200, 200, 200, 100, 100, 100};
  const auto src = RgbBitmap::from_rgb(row, 4, 1, 12);
  const auto half = resize(src->view(), 2, 1);
  ASSERT_TRUE(half.has_value());
  // Output 0 is centred at 1.0 in source coordinates: weights 0.75, 0.75, 0.25 over pixels 0..2.
  EXPECT_EQ(half->bytes()[0], static_cast<std::uint8_t>(std::round((0 * 0.75 + 100 * 0.75 + 200 * 0.25) / 1.75)));
  // Doubling a two-pixel row 0, 200: outputs at 0.25 and 0.75 of the gap, ends held.
  const std::vector<std::uint8_t> two{0, 0, 0, 200, 200, 200};
  const auto doubled = resize(RgbBitmap::from_rgb(two, 2, 1, 6)->view(), 4, 1);
  ASSERT_TRUE(doubled.has_value());
  EXPECT_EQ(doubled->bytes()[0], 0);
  EXPECT_EQ(doubled->bytes()[3], 50);
  EXPECT_EQ(doubled->bytes()[6], 150);
  EXPECT_EQ(doubled->bytes()[9], 200);
  // Catmull-Rom overshoots at an edge and is clamped, never wraps.
  const std::vector<std::uint8_t> step{0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255};
  const auto sharp = resize(RgbBitmap::from_rgb(step, 4, 1, 12)->view(), 9, 1, ResizeFilter::catmull_rom);
  ASSERT_TRUE(sharp.has_value());
  EXPECT_EQ(sharp->bytes().front(), 0);
  EXPECT_EQ(sharp->bytes().back(), 255);
  // Enlarged a little, a step from black to white: the cubic and the Lanczos kernel draw the edge
  // steeper than the triangle kernel, and both sides away from it stay flat.
  std::vector<std::uint8_t> wide(16 * 3, 0);
  std::fill(wide.begin() + 8 * 3, wide.end(), 255);
  const auto edge = RgbBitmap::from_rgb(wide, 16, 1, 48);
  const auto soft = resize(edge->view(), 18, 1, ResizeFilter::linear);
  ASSERT_TRUE(soft.has_value());
  for (const ResizeFilter filter : {ResizeFilter::catmull_rom, ResizeFilter::lanczos3}) {
    const auto steep = resize(edge->view(), 18, 1, filter);
    ASSERT_TRUE(steep.has_value());
    EXPECT_LT(steep->bytes()[8 * 3], soft->bytes()[8 * 3]);
    EXPECT_GT(steep->bytes()[9 * 3], soft->bytes()[9 * 3]);
    EXPECT_EQ(steep->bytes()[0], 0);
    EXPECT_EQ(steep->bytes()[17 * 3], 255);
  }
  EXPECT_FALSE(resize(src->view(), 0, 3).has_value());
  EXPECT_FALSE(resize(RgbView{}, 3, 3).has_value());
}

TEST(CutAndRotate, CutIsClampedAndQuarterTurnIsCounterClockwise) {
  const RgbBitmap g = gradient(5, 3);
  const RgbBitmap piece = cut(g.view(), 3, 1, 10, 10);
  ASSERT_EQ(piece.width(), 2U);
  ASSERT_EQ(piece.height(), 2U);
  EXPECT_EQ(at(piece, 0, 0)[0], 3);
  EXPECT_EQ(at(piece, 1, 1)[1], 2);
  EXPECT_TRUE(cut(g.view(), 5, 0, 1, 1).empty());
  const RgbBitmap turned = rotate_ccw(g.view());
  ASSERT_EQ(turned.width(), 3U);
  ASSERT_EQ(turned.height(), 5U);
  // The old top-right pixel (4, 0) is the new top-left; the old bottom-left (0, 2) the new bottom-right.
  EXPECT_EQ(at(turned, 0, 0)[0], 4);
  EXPECT_EQ(at(turned, 0, 0)[1], 0);
  EXPECT_EQ(at(turned, 2, 4)[0], 0);
  EXPECT_EQ(at(turned, 2, 4)[1], 2);
}

std::vector<std::uint8_t> mask_of(const std::vector<std::string>& rows) {
  std::vector<std::uint8_t> mask;
  for (const auto& r : rows) {
    for (const char c : r) mask.push_back(c == '#' ? 1 : 0);
  }
  return mask;
}

TEST(FindContours, OuterBordersAndHolesInScanOrder) {
  const std::vector<std::string> rows{
      "#####...#",
      "#...#....",
      "#####..##",
      ".......##",
  };
  const auto contours = find_contours(mask_of(rows), 9, 4);
  ASSERT_EQ(contours.size(), 4U);
  // The ring: its outer border from the top-left corner, down the left side first, every pixel once.
  EXPECT_FALSE(contours[0].hole);
  EXPECT_EQ(contours[0].points.size(), 12U);
  EXPECT_EQ(contours[0].points[0], (PixelPoint{0, 0}));
  EXPECT_EQ(contours[0].points[1], (PixelPoint{0, 1}));
  EXPECT_EQ(contours[0].points.back(), (PixelPoint{1, 0}));
  // A lone pixel is a border of one point.
  EXPECT_FALSE(contours[1].hole);
  EXPECT_EQ(contours[1].points, (std::vector<PixelPoint>{{8, 0}}));
  // The ring's hole, found on the row below its outer border.
  EXPECT_TRUE(contours[2].hole);
  EXPECT_EQ(contours[2].points.size(), 8U);
  // A 2 x 2 block.
  EXPECT_FALSE(contours[3].hole);
  EXPECT_EQ(contours[3].points, (std::vector<PixelPoint>{{7, 2}, {7, 3}, {8, 3}, {8, 2}}));
}

TEST(FindContours, DiagonalPixelsAreOneBorderAndBadMasksYieldNothing) {
  const auto diagonal = find_contours(mask_of({"#..", ".#.", "..#"}), 3, 3);
  ASSERT_EQ(diagonal.size(), 1U);
  // Followed out and back: (0,0) (1,1) (2,2) (1,1).
  EXPECT_EQ(diagonal[0].points, (std::vector<PixelPoint>{{0, 0}, {1, 1}, {2, 2}, {1, 1}}));
  EXPECT_TRUE(find_contours(mask_of({"..", ".."}), 2, 2).empty());
  EXPECT_TRUE(find_contours(mask_of({"##"}), 3, 1).empty());  // wrong byte count
  EXPECT_TRUE(find_contours({}, 0, 0).empty());
  // A full mask's border runs along the mask's edge.
  const auto full = find_contours(std::vector<std::uint8_t>(12, 1), 4, 3);
  ASSERT_EQ(full.size(), 1U);
  EXPECT_EQ(full[0].points.size(), 10U);
}

TEST(HullAndRectangle, RotatedRectangleIsFoundByItsEdges) {
  // The corners of a 20 x 10 rectangle turned by 30 degrees, plus points inside.
  const double a = std::numbers::pi / 6;
  const auto corner = [&](double u, double v) {
    return Point{static_cast<float>(50 + u * std::cos(a) - v * std::sin(a)),
                 static_cast<float>(50 + u * std::sin(a) + v * std::cos(a))};
  };
  const std::vector<Point> points{corner(0, 0), corner(20, 0), corner(10, 5), corner(20, 10), corner(0, 10),
                                  corner(5, 5)};
  EXPECT_EQ(convex_hull(points).size(), 4U);
  const auto rect = min_area_rect(points);
  const float w = geometry::distance(rect[0], rect[1]);
  const float h = geometry::distance(rect[1], rect[2]);
  EXPECT_NEAR(w * h, 200.0F, 1e-2);
  EXPECT_NEAR(std::max(w, h), 20.0F, 1e-3);
  // Degenerate inputs.
  const std::vector<Point> one{{3, 4}, {3, 4}};
  EXPECT_EQ(min_area_rect(one), (std::array<Point, 4>{Point{3, 4}, {3, 4}, {3, 4}, {3, 4}}));
  const std::vector<Point> two{{1, 1}, {5, 1}, {3, 1}};
  EXPECT_EQ(min_area_rect(two), (std::array<Point, 4>{Point{1, 1}, {5, 1}, {5, 1}, {1, 1}}));
}

TEST(WarpPerspective, AxisAlignedQuadCopiesPixelsAndBlacksTheBorder) {
  const RgbBitmap g = gradient(10, 8);
  const auto crop = warp_perspective(g.view(), Quad{Point{2, 1}, {6, 1}, {6, 4}, {2, 4}}, 4, 3);
  ASSERT_TRUE(crop.has_value());
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      EXPECT_EQ(at(*crop, x, y)[0], 2 + x);
      EXPECT_EQ(at(*crop, x, y)[1], 1 + y);
    }
  }
  // Source points without a whole 2 x 2 neighbourhood in the image are black.
  const auto edge = warp_perspective(g.view(), Quad{Point{7, 0}, {10, 0}, {10, 2}, {7, 2}}, 3, 2);
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(at(*edge, 1, 1)[0], 8);
  EXPECT_EQ(at(*edge, 2, 0)[0], 0);  // x = 9 is the last column
  // Half-pixel sampling truncates: halfway between 2 and 3 is 2.
  const auto shifted = warp_perspective(g.view(), Quad{Point{2.5F, 1}, {4.5F, 1}, {4.5F, 2}, {2.5F, 2}}, 2, 1);
  ASSERT_TRUE(shifted.has_value());
  EXPECT_EQ(at(*shifted, 0, 0)[0], 2);
  // Collinear corners admit no transform.
  EXPECT_FALSE(warp_perspective(g.view(), Quad{Point{0, 0}, {5, 0}, {9, 0}, {2, 0}}, 4, 2).has_value());
  EXPECT_FALSE(warp_perspective(g.view(), Quad{Point{0, 0}, {std::nanf(""), 0}, {9, 3}, {2, 3}}, 4, 2).has_value());
}

}  // namespace
}  // namespace kavrel::ocr
