// The pixel and line work on OCR samples: speaker names painted out, the chat
// region blacked out of thumbnails, line records and the bounded encodings.

#include "client/screen_capture/ocr_sample_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/contract/enums.h"

using namespace kavrel::client;
using namespace kavrel::client::screen_capture;
using kavrel::ops::DropReason;
using kavrel::ops::records::Quad;
using kavrel::ops::records::TrackedLine;

namespace {

RgbImage filled(std::uint32_t w, std::uint32_t h, std::uint8_t v = 200) {
  // Widening w first makes the whole product std::size_t arithmetic instead of 32-bit.
  return RgbImage{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, v)};
}

bool black(const RgbImage& im, std::uint32_t c, std::uint32_t r) {
  // Rows are packed with no padding, three bytes a pixel. There is no bounds check, so c and r
  // must lie inside the image.
  const std::uint8_t* p = im.pixels.data() + (std::size_t{r} * im.width + c) * 3;
  return p[0] == 0 && p[1] == 0 && p[2] == 0;
}

// Corners run from the top left along the top edge and back along the bottom; the quad comparisons
// below depend on that order.
Quad axis_box(float x0, float y0, float x1, float y1) { return Quad{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}}; }

// Noise that PNG cannot shrink much.
RgbImage noise(std::uint32_t w, std::uint32_t h) {
  RgbImage im = filled(w, h);
  // The fixed seed gives the same noise on every run, so the encoded size, and with it the width
  // chosen, does not vary.
  std::minstd_rand gen(7);
  for (auto& b : im.pixels) b = static_cast<std::uint8_t>(gen());
  return im;
}

}  // namespace

TEST(OcrSampleImage, SpeakerSpans) {
  struct Case {
    const char* text;
    std::optional<float> ratio;  // none: no sender prefix
    const char* rest;
  } cases[] = {
      {"no prefix here at all", std::nullopt, ""},
      // 2.0 + 0.3 + 8.0 wide, the rest 8.0: 2.3 / 10.3 x 1.2 + 0.06
      {"Bob: abcdefghijklmnop", 2.3F / 10.3F * 1.2F + 0.06F, "abcdefghijklmnop"},
      // Mostly prefix: capped at 1
      {"[Guild] [Alexander]: a", 1.0F, "a"},
      // Nothing after the prefix: all of it
      {"[Bob]", 1.0F, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto span = sample::speaker_span(c.text);
    // Asserted rather than expected, because both optionals are dereferenced below once the span
    // is known to exist.
    ASSERT_EQ(span.has_value(), c.ratio.has_value());
    if (!span) continue;
    EXPECT_NEAR(span->first, *c.ratio, 1e-5);
    EXPECT_EQ(span->second, c.rest);
  }
}

TEST(OcrSampleImage, SpeakerNamesArePaintedOutAndCutFromTheirLines) {
  RgbImage im = filled(200, 40);
  std::vector<TrackedLine> lines = {
      {"Bob: abcdefghijklmnop", 0.9F, axis_box(20, 10, 120, 20), std::nullopt, false},
      {"plain text", 0.9F, axis_box(0, 25, 50, 35), std::nullopt, false},
      {"[Bob]", 0.9F, axis_box(150, 25, 190, 35), std::nullopt, false},
  };
  ASSERT_TRUE(sample::redact_speakers(im, lines));
  // The ratio is about 0.328 of a 100 wide box, so the split falls near x 52.8.
  const float split = 20 + (2.3F / 10.3F * 1.2F + 0.06F) * 100;
  // Margins: 0.3 heights to the left, 0.15 above and below; the right edge is the split.
  EXPECT_TRUE(black(im, 17, 9));
  // The box is 10 high, so the left margin is 3 and painting starts at column 17.
  EXPECT_FALSE(black(im, 16, 15));
  // The top margin is 1.5, which puts the edge at 8.5; the partly covered row 8 is painted too.
  EXPECT_TRUE(black(im, 30, 8));
  EXPECT_FALSE(black(im, 30, 7));
  EXPECT_TRUE(black(im, static_cast<std::uint32_t>(split) - 1, 15));
  // Columns 51 and 54 are checked; 52, which the split cuts through, and 53 beside it are left
  // open.
  EXPECT_FALSE(black(im, static_cast<std::uint32_t>(std::ceil(split)) + 1, 15));
  EXPECT_EQ(lines[0].text, "abcdefghijklmnop");
  EXPECT_TRUE(lines[0].speaker_redacted);
  EXPECT_EQ(lines[0].quad, axis_box(split, 10, 120, 20));
  // A line without a prefix is untouched.
  EXPECT_EQ(lines[1].text, "plain text");
  EXPECT_FALSE(lines[1].speaker_redacted);
  EXPECT_FALSE(black(im, 10, 30));
  // All prefix: the box reaches the line's end and the outline goes.
  EXPECT_EQ(lines[2].text, "");
  EXPECT_FALSE(lines[2].quad);
  EXPECT_TRUE(black(im, 189, 30));

  std::vector<TrackedLine> no_box = {{"Bob: hi", 0.9F, std::nullopt, std::nullopt, false}};
  // A failed call has to leave the text whole: with "Bob: " already cut, the next call would find
  // no name and report no error.
  EXPECT_EQ(sample::redact_speakers(im, no_box).error(), "speaker line without geometry");
  // One NaN corner counts as having no outline at all.
  no_box[0].quad = axis_box(0, 0, NAN, 5);
  EXPECT_EQ(sample::redact_speakers(im, no_box).error(), "speaker line without geometry");
}

TEST(OcrSampleImage, WindowRedaction) {
  const ScreenRect clip{100, 100, 400, 200};
  RgbImage im = filled(200, 100);  // half scale
  // Offset 200, 100 inside the clip becomes pixel 100, 50 at half scale. A quarter of the frame is
  // covered, hence 0.75 visible.
  auto visible = sample::redact_window(im, clip, {300, 200, 200, 100});  // the clip's lower right quarter
  ASSERT_TRUE(visible);
  EXPECT_FLOAT_EQ(*visible, 0.75F);
  EXPECT_TRUE(black(im, 100, 50));
  EXPECT_TRUE(black(im, 199, 99));
  EXPECT_FALSE(black(im, 99, 99));
  EXPECT_FALSE(black(im, 150, 49));

  RgbImage untouched = filled(200, 100);
  // This rectangle ends at 50 and the clip starts at 100, so nothing is painted.
  EXPECT_FLOAT_EQ(*sample::redact_window(untouched, clip, {0, 0, 50, 50}), 1.0F);
  EXPECT_EQ(untouched, filled(200, 100));
  EXPECT_EQ(sample::redact_window(untouched, {100, 100, 0, 200}, {0, 0, 50, 50}).error(), "empty thumbnail frame");
  // 200/400 is 0.5 but 100/300 is 0.33: the two axes must agree on one scale.
  EXPECT_EQ(sample::redact_window(untouched, {100, 100, 400, 300}, {0, 0, 50, 50}).error(),
            "thumbnail frame does not map onto the window");
}

TEST(OcrSampleImage, LineRecords) {
  const std::vector<TrackedLine> lines = {
      {"a", NAN, axis_box(10, 10, 20, 20), std::nullopt, true},
      {"b", 0.5F, axis_box(0, NAN, 1, 1), DropReason::TargetLanguage, false},
  };
  const auto out = sample::sample_lines(lines, 0.5F);
  ASSERT_EQ(out.size(), 2u);
  // NaN confidence is recorded as 0 and the outline is multiplied by the 0.5 scale. The first flag
  // is true because the line has no drop reason.
  EXPECT_EQ(out[0], (SampleLine{"a", 0.0F, axis_box(5, 5, 10, 10), true, std::nullopt, true}));
  // An outline with a NaN coordinate is left out, while the line itself is still recorded.
  EXPECT_EQ(out[1], (SampleLine{"b", 0.5F, std::nullopt, false, "target_language", false}));
}

TEST(OcrSampleImage, EncodedSizes) {
  auto region = sample::encode_region(filled(2000, 500));
  ASSERT_TRUE(region) << region.error();
  EXPECT_EQ(region->width, 1600u);
  EXPECT_EQ(region->height, 400u);
  EXPECT_FLOAT_EQ(region->scale, 0.8F);
  EXPECT_EQ(region->png[1], 'P');

  // Too big as PNG at 1600 wide: the next try is 1280 wide, from the original.
  auto big = sample::encode_region(noise(1600, 1000));
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->width, 1280u);
  EXPECT_LE(big->png.size(), sample::kRegionMaxBytes);

  struct Case {
    // The scale is not fixed: 1280 wide comes down to a quarter, 1920 to a fifth, where a quarter
    // would be 480.
    std::uint32_t w, h, ew, eh;
  } thumbs[] = {{1920, 1080, 384, 216}, {1280, 720, 320, 180}};
  for (const auto& t : thumbs) {
    auto jpeg = sample::encode_thumbnail(filled(t.w, t.h));
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(jpeg->width, t.ew);
    EXPECT_EQ(jpeg->height, t.eh);
    EXPECT_EQ(jpeg->jpeg[0], 0xFF);
  }
}

TEST(OcrSampleImage, Normalize) {
  // The left edge, -10/1920, is clamped to 0, yet the width stays 960/1920 and is not shortened by
  // the part cut off.
  EXPECT_EQ(sample::normalize({-10, 540, 960, 270}, {0, 0, 1920, 1080}), (NormRect{0.0, 0.5, 0.5, 0.25}));
  // 4000/1920 is capped at 1, and 1/1080 = 0.000926 is rounded to four decimals.
  EXPECT_EQ(sample::normalize({0, 0, 4000, 1}, {0, 0, 1920, 1080}), (NormRect{0.0, 0.0, 1.0, 0.0009}));
}
