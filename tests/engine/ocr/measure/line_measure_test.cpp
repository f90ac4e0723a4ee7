// Line pixels and line ink on small painted lines: outlined chat text on a dark
// background, coloured senders, plain boxes and boxes too small to measure.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/engine/ocr/quad_fixture.h"
#include "engine/ocr/measure/line_ink.h"
#include "engine/ocr/measure/line_pixels.h"

namespace kavrel::ocr {
namespace {

struct Canvas {
  std::size_t width, height;
  std::vector<std::uint8_t> bytes;
  Canvas(std::size_t w, std::size_t h, Rgb fill) : width(w), height(h), bytes(w * h * 3) {
    for (std::size_t i = 0; i < w * h; ++i) set(i % w, i / w, fill);
  }
  void set(std::size_t x, std::size_t y, Rgb c) {
    if (x >= width || y >= height) return;
    std::uint8_t* p = &bytes[(y * width + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }
  void fill(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, Rgb c) {
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = x0; x < x1; ++x) set(x, y, c);
  }
  // Glyph-like strokes from x0 to x1: 2-pixel columns every 6 pixels over rows [4, h-4),
  // each wrapped in a one-pixel outline when one is given.
  void strokes(std::size_t x0, std::size_t x1, Rgb ink, std::optional<Rgb> outline) {
    for (std::size_t x = x0; x + 2 <= x1; x += 6) {
      if (outline) fill(x - 1, 3, x + 3, height - 3, *outline);
      fill(x, 4, x + 2, height - 4, ink);
    }
  }
  RgbView view() const { return {width, height, bytes.data()}; }
};

using kavrel::ocr::fixtures::axis_quad;

constexpr Rgb kDarkGrey{60, 60, 60};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kOrange{255, 140, 0};

bool near(const Rgb& a, const Rgb& b, int tolerance = 12) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

TEST(LinePixels, MeasuresOrRefusesTheBox) {
  Canvas light(40, 20, kDarkGrey);
  light.strokes(2, 38, kWhite, std::nullopt);
  Canvas dark(40, 20, kWhite);
  dark.strokes(2, 38, kBlack, std::nullopt);
  const Canvas plain(40, 20, kDarkGrey);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    const Canvas& canvas;
    Quad quad;
    std::optional<LinePixels> want;
  } cases[] = {
      {"light text on dark", light, axis_quad(0, 0, 40, 20), LinePixels{20.0F, 195, true}},
      {"dark text on light", dark, axis_quad(0, 0, 40, 20), LinePixels{20.0F, 255, false}},
      {"uniform box", plain, axis_quad(0, 0, 40, 20), LinePixels{20.0F, 0, false}},
      // The height is the mean of the two side edges, measured on the quad, not the cut box.
      {"slanted quad past the edge", plain, Quad{{{-5, 0}, {30, 0}, {30, 30}, {-5, 10}}}, LinePixels{20.0F, 0, false}},
      {"NaN corner", light, axis_quad(0, 0, nan, 20), std::nullopt},
      {"infinite corner", light, axis_quad(0, 0, 40, inf), std::nullopt},
      {"half a pixel high", light, axis_quad(0, 5, 40, 5.5F), std::nullopt},
      {"outside the image", light, axis_quad(50, 0, 60, 20), std::nullopt},
      {"a 1-pixel column has enough samples", plain, axis_quad(3, 0, 4, 20), LinePixels{20.0F, 0, false}},
      {"three pixels are too few", plain, axis_quad(3, 0, 4, 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(line_pixels::measure_line(c.canvas.view(), c.quad), c.want);
  }
}

TEST(LineInk, OutlinedTextGivesHeadAndTail) {
  Canvas line(200, 20, kDarkGrey);
  line.strokes(4, 196, kWhite, kBlack);
  const LineInk ink = line_ink::measure_line(line.view(), axis_quad(0, 0, 200, 20));
  ASSERT_TRUE(ink.head && ink.tail);
  EXPECT_EQ(*ink.head, kWhite);
  EXPECT_EQ(*ink.tail, kWhite);

  // The same strokes on a light grey, with nothing 96 darker beside them, are not chat ink.
  Canvas bare(200, 20, Rgb{180, 180, 180});
  bare.strokes(4, 196, kWhite, std::nullopt);
  EXPECT_EQ(line_ink::measure_line(bare.view(), axis_quad(0, 0, 200, 20)), LineInk{});
}

TEST(LineInk, ColouredSenderThenWhiteMessage) {
  Canvas line(240, 20, kDarkGrey);
  line.strokes(4, 70, kOrange, kBlack);
  line.strokes(82, 236, kWhite, kBlack);
  const LineInk ink = line_ink::measure_line(line.view(), axis_quad(0, 0, 240, 20));
  ASSERT_TRUE(ink.head && ink.tail);
  EXPECT_TRUE(near(*ink.head, kOrange)) << int(ink.head->r) << "," << int(ink.head->g) << "," << int(ink.head->b);
  EXPECT_EQ(*ink.tail, kWhite);
}

TEST(LineInk, NarrowLineMeasuresOneWindowForBoth) {
  // 30 wide and 20 high: the window is the whole width, so head and tail are one measure.
  Canvas line(30, 20, kDarkGrey);
  line.strokes(3, 28, kOrange, kBlack);
  const LineInk ink = line_ink::measure_line(line.view(), axis_quad(0, 0, 30, 20));
  ASSERT_TRUE(ink.head);
  EXPECT_EQ(ink.head, ink.tail);
}

TEST(LineInk, DisagreeingWindowsLeaveTheHeadAbsentAndTheTailToTheHalfWindowScan) {
  // 200 x 20: windows are 50 wide, halves 25. Orange and white alternate every 25 pixels,
  // so no window has agreeing halves; the scan of half-windows right of the middle finds
  // white twice and orange twice, and the first found (the rightmost, white) wins.
  Canvas line(200, 20, kDarkGrey);
  for (std::size_t seg = 0; seg < 200; seg += 25) line.strokes(seg + 2, seg + 23, (seg / 25) % 2 ? kWhite : kOrange, kBlack);
  const LineInk ink = line_ink::measure_line(line.view(), axis_quad(0, 0, 200, 20));
  EXPECT_FALSE(ink.head.has_value());
  ASSERT_TRUE(ink.tail);
  EXPECT_EQ(*ink.tail, kWhite);

  // Only one white half-window right of the middle: nothing agrees twice, no tail.
  Canvas single(200, 20, kDarkGrey);
  for (std::size_t seg = 0; seg < 200; seg += 25) {
    const Rgb c = seg == 175 ? kWhite : (seg / 25) % 2 ? Rgb{0, 200, 255} : kOrange;
    if (seg >= 100 && seg < 175 && seg != 125) continue;  // plain background halves
    single.strokes(seg + 2, seg + 23, c, kBlack);
  }
  EXPECT_FALSE(line_ink::measure_line(single.view(), axis_quad(0, 0, 200, 20)).tail.has_value());
}

TEST(LineInk, TooSmallOrNotFiniteOrPlainGivesNothing) {
  Canvas line(200, 20, kDarkGrey);
  line.strokes(4, 196, kWhite, kBlack);
  const Canvas plain(200, 20, kDarkGrey);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* what;
    const Canvas& canvas;
    Quad quad;
  } cases[] = {
      {"NaN corner", line, axis_quad(0, nan, 200, 20)},
      {"1.5 pixels wide", line, axis_quad(10, 0, 11.5F, 20)},
      {"3 pixels high", line, axis_quad(0, 5, 200, 8)},
      {"uniform colour", plain, axis_quad(0, 0, 200, 20)},
      {"outside the image", line, axis_quad(300, 0, 400, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(line_ink::measure_line(c.canvas.view(), c.quad), LineInk{});
  }
}

TEST(LineInk, WindowNeedsFourPercentInk) {
  // One outlined 2 x 12 stroke in a 160 x 20 window: 24 ink pixels of 3,200 samples.
  Canvas sparse(160, 20, kDarkGrey);
  sparse.strokes(80, 82, kWhite, kBlack);
  EXPECT_FALSE(line_ink::window_ink(sparse.view(), 0, 160, 0, 20));
  // Six strokes in a 40-pixel window: well above it.
  Canvas dense(40, 20, kDarkGrey);
  dense.strokes(2, 38, kWhite, kBlack);
  EXPECT_EQ(line_ink::window_ink(dense.view(), 0, 40, 0, 20), kWhite);
  // Empty, reversed and negative windows.
  EXPECT_FALSE(line_ink::window_ink(dense.view(), 10, 10, 0, 20));
  EXPECT_FALSE(line_ink::window_ink(dense.view(), 30, 10, 0, 20));
  EXPECT_FALSE(line_ink::window_ink(dense.view(), -30, -10, 0, 20));
}

}  // namespace
}  // namespace kavrel::ocr
