// Frozen frames: the selection checks, crops, pixel conversion and the PNG,
// data URL and thumbnail encodings.
#include "client/screen_capture/frozen.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>

#include "core/text/base64.h"

namespace kavrel::client::screen_capture {
namespace {

// An image whose pixel (x, y) is (x, y, x ^ y) modulo 256.
RgbImage pattern(std::uint32_t width, std::uint32_t height) {
  RgbImage img{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = img.pixels.data() + (std::size_t{y} * width + x) * 3;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x ^ y);
    }
  }
  return img;
}

// Decodes a PNG back to RGB with the library's simplified reader.
RgbImage decode_png(const std::string& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  image.format = PNG_FORMAT_RGB;
  RgbImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return {};
  return out;
}

RgbImage decode_data_url(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_TRUE(url.starts_with(prefix));
  auto bytes = text::decode_base64(std::string_view(url).substr(prefix.size()), text::Base64Alphabet::standard);
  EXPECT_TRUE(bytes);
  return bytes ? decode_png(*bytes) : RgbImage{};
}

TEST(SizeRule, AreaLimits) {
  const struct {
    ScreenRect area;
    bool passes;
  } cases[] = {
      {{0, 0, 8, 8}, true},         {{0, 0, 7, 8}, false},      {{0, 0, 8, 7}, false},
      {{0, 0, 16384, 2048}, true},  {{0, 0, 16384, 2049}, false}, {{0, 0, 16385, 8}, false},
      {{0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.area.width << "x" << c.area.height);
    EXPECT_EQ(!c.area.validate().has_value(), c.passes);
  }
}

TEST(SelectedRegion, ChecksInOrder) {
  const OcrMonitor display{1, "DP-1", {1920, 0, 1920, 1080}, 1.0};
  const struct {
    const char* what;
    std::size_t index;
    ScreenRect area;
    std::string error;  // empty: ok
  } cases[] = {
      {"inside", 1, {2000, 100, 400, 200}, ""},
      {"touching the right and bottom edges", 1, {3740, 980, 100, 100}, ""},
      {"one pixel beyond the right edge", 1, {3741, 980, 100, 100}, "Selection is outside the display"},
      {"one pixel beyond the bottom edge", 1, {3740, 981, 100, 100}, "Selection is outside the display"},
      {"left of the display", 1, {1900, 0, 100, 100}, "Selection is outside the display"},
      {"too small", 1, {2000, 100, 7, 100}, "OCR capture area must be at least 8x8 and at most 32 megapixels"},
      {"larger than the display", 1, {1920, 0, 4000, 1080}, "Selection is outside the display"},
      {"another display, also too small and outside", 0, {0, 0, 1, 1}, "Selection display changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = frozen::check_selected_region(display, c.index, c.area);
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
}

TEST(Crop, CutsTheAreaOrSaysWhy) {
  const RgbImage img = pattern(40, 30);
  const ScreenRect at{100, 200, 40, 30};

  auto cut = frozen::crop(img, at, {110, 205, 3, 2});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->width, 3u);
  EXPECT_EQ(cut->height, 2u);
  // Row 1, column 2 of the cut is image pixel (12, 6).
  const std::uint8_t* p = cut->pixels.data() + (1 * 3 + 2) * 3;
  EXPECT_EQ(p[0], 12);
  EXPECT_EQ(p[1], 6);
  EXPECT_EQ(p[2], 12 ^ 6);

  EXPECT_TRUE(frozen::crop(img, at, {139, 229, 1, 1}));  // one pixel, no minimum size
  const struct {
    const char* what;
    RgbImage image;
    ScreenRect area;
    std::string error;
  } refused[] = {
      {"zero width", img, {110, 205, 0, 5}, "Selection is outside the display"},
      {"past the right edge", img, {139, 205, 2, 2}, "Selection is outside the display"},
      {"above the image", img, {110, 199, 2, 2}, "Selection is outside the display"},
      {"an image smaller than its rectangle", pattern(20, 30), {130, 205, 2, 2},
       "Selection is outside the captured screen"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = frozen::crop(c.image, at, c.area);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Confirmed, OfAFrozenFrame) {
  FrozenFrame frame;
  frame.selection_id = "sel-1";
  frame.display = OcrMonitor{0, "DP-1", {-100, 0, 40, 30}, 1.0};
  frame.image = std::make_shared<const RgbImage>(pattern(40, 30));

  auto c = Confirmed::of(frame, 0, {-90, 10, 8, 8});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->selection_id, "sel-1");
  EXPECT_EQ(c->area, (ScreenRect{-90, 10, 8, 8}));
  EXPECT_FALSE(c->taken);
  EXPECT_EQ(c->crop.pixels[0], 10);  // image column 10
  EXPECT_EQ(c->crop.pixels[1], 10);  // image row 10

  EXPECT_FALSE(Confirmed::of(frame, 0, {0, 0, 8, 8}));  // outside the frozen image
}

TEST(BgraToRgb, WholePixelsOnly) {
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_FALSE(frozen::bgra_to_rgb(2, 1, std::span(bytes).first(7)));
  auto two = frozen::bgra_to_rgb(2, 1, std::span(bytes).first(8));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->pixels, (std::vector<std::uint8_t>{3, 2, 1, 7, 6, 5}));
  // A trailing partial group is ignored.
  auto one = frozen::bgra_to_rgb(1, 1, bytes);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->pixels, (std::vector<std::uint8_t>{3, 2, 1}));
  // Sizes whose pixel count overflows give none instead of a short image.
  EXPECT_FALSE(frozen::bgra_to_rgb(0xFFFFFFFFu, 0xFFFFFFFFu, bytes));
}

TEST(Png, RoundTripsThroughADataUrl) {
  const RgbImage img = pattern(37, 11);
  auto url = frozen::png_data_url(img);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(decode_data_url(*url), img);

  EXPECT_FALSE(frozen::encode_png(RgbImage{0, 5, {}}));
  EXPECT_FALSE(frozen::encode_png(RgbImage{4, 4, std::vector<std::uint8_t>(10)}));
}

TEST(Thumbnail, FitsInto480By270) {
  const struct {
    std::uint32_t w, h, tw, th;
  } cases[] = {
      {1920, 1080, 480, 270}, {1000, 200, 480, 96}, {300, 200, 300, 200}, {200, 2000, 27, 270}, {4000, 8, 480, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto url = frozen::thumbnail_data_url(pattern(c.w, c.h));
    ASSERT_TRUE(url) << url.error();
    const RgbImage t = decode_data_url(*url);
    EXPECT_EQ(t.width, c.tw);
    EXPECT_EQ(t.height, c.th);
  }
  // An image that fits is not touched.
  const RgbImage small = pattern(300, 200);
  EXPECT_EQ(decode_data_url(*frozen::thumbnail_data_url(small)), small);
}

TEST(Thumbnail, AveragesTheAreaEachPixelCovers) {
  // 4 x 2 -> 2 x 1: each target pixel is the mean of a 2 x 2 block.
  RgbImage img{4, 2, {0,   0, 0, 100, 0, 0, 200, 0, 0, 200, 0, 0,  //
                      100, 0, 0, 200, 0, 0, 0,   0, 0, 40,  0, 0}};
  const RgbImage t = frozen::scale_down(img, 2, 1);
  EXPECT_EQ(t.pixels, (std::vector<std::uint8_t>{100, 0, 0, 110, 0, 0}));
  // A 3 -> 2 reduction splits the middle pixel between both targets.
  RgbImage row{3, 1, {0, 0, 0, 90, 0, 0, 180, 0, 0}};
  EXPECT_EQ(frozen::scale_down(row, 2, 1).pixels, (std::vector<std::uint8_t>{30, 0, 0, 150, 0, 0}));
}

}  // namespace
}  // namespace kavrel::client::screen_capture
