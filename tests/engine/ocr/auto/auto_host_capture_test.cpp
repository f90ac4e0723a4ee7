// Frames the host answers a run's capture with: the area cut out and turned
// into RGB, each unusable frame refused without reading outside its bytes,
// the thumbnail's size, and the outcome of every answer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ocr/auto/host_capture.h"

namespace kavrel::auto_ocr {
namespace {

using records::ScreenRect;

// A bgra8 or rgb8 frame whose pixel at (x, y) is (x, y, x ^ y) in RGB, plus alpha 255.
host::CapturedFrame frame(ops::FrameFormat format, ops::ScreenPoint origin, std::uint32_t w, std::uint32_t h,
                          std::uint64_t stride = 0) {
  const std::uint64_t bpp = format == ops::FrameFormat::Bgra8 ? 4 : 3;
  if (stride == 0) stride = bpp * w;
  host::CapturedFrame f;
  f.frame.status = ops::HostFrameStatus::Ok;
  f.frame.format = format;
  f.frame.origin = origin;
  f.frame.width = w;
  f.frame.height = h;
  f.frame.stride = stride;
  f.bytes.assign(stride * h, 0xEE);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.bytes.data() + y * stride + x * bpp;
      const std::uint8_t r = static_cast<std::uint8_t>(x), g = static_cast<std::uint8_t>(y),
                         b = static_cast<std::uint8_t>(x ^ y);
      if (bpp == 4) {
        p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
      } else {
        p[0] = r, p[1] = g, p[2] = b;
      }
    }
  return f;
}

// The RGB of the screen pixel (sx, sy) in an image whose origin is the area's corner.
void expect_pixel(const AreaImage& image, std::int32_t sx, std::int32_t sy, std::int32_t fx, std::int32_t fy) {
  const std::size_t at = (std::size_t(sy - image.origin.y) * image.width + std::size_t(sx - image.origin.x)) * 3;
  const std::uint8_t x = static_cast<std::uint8_t>(sx - fx), y = static_cast<std::uint8_t>(sy - fy);
  EXPECT_EQ(image.rgb[at], x);
  EXPECT_EQ(image.rgb[at + 1], y);
  EXPECT_EQ(image.rgb[at + 2], static_cast<std::uint8_t>(x ^ y));
}

TEST(HostCaptureCrop, CutsAndConvertsTheArea) {
  struct Case {
    const char* what;
    ops::FrameFormat format;
    ops::ScreenPoint origin;
    std::uint32_t w, h;
    std::uint64_t stride;
    ScreenRect area;
    bool cropped;
  };
  const Case cases[] = {
      {"bgra8, exactly the area", ops::FrameFormat::Bgra8, {100, 50}, 100, 50, 400, {100, 50, 100, 50}, false},
      {"bgra8 with padded rows", ops::FrameFormat::Bgra8, {100, 50}, 100, 50, 512, {100, 50, 100, 50}, false},
      {"rgb8 one pixel larger each side", ops::FrameFormat::Rgb8, {99, 49}, 102, 52, 0, {100, 50, 100, 50}, true},
      {"rgb8 padded, exactly the area", ops::FrameFormat::Rgb8, {-20, -10}, 40, 20, 128, {-20, -10, 40, 20}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host::CapturedFrame f = frame(c.format, c.origin, c.w, c.h, c.stride);
    const auto image = crop_to_area(f, c.area);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->rgb.size(), std::size_t{c.area.width} * c.area.height * 3);
    EXPECT_EQ(image->cropped, c.cropped);
    for (auto [dx, dy] : {std::pair{0, 0}, {int(c.area.width) - 1, 0}, {3, 7}, {int(c.area.width) - 1, int(c.area.height) - 1}})
      expect_pixel(*image, c.area.x + dx, c.area.y + dy, c.origin.x, c.origin.y);
  }
}

TEST(HostCaptureCrop, AnExactPackedRgbFrameIsHandedOnWithoutACopy) {
  host::CapturedFrame f = frame(ops::FrameFormat::Rgb8, {0, 0}, 64, 32);
  const std::uint8_t* pixels = f.bytes.data();
  const auto image = crop_to_area(f, ScreenRect{0, 0, 64, 32});
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->rgb.data(), pixels);
  EXPECT_TRUE(f.bytes.empty());
  EXPECT_FALSE(image->cropped);
}

TEST(HostCaptureCrop, RefusesUnusableFramesAndAreasOutsideThem) {
  struct Case {
    const char* what;
    host::CapturedFrame frame;
    ScreenRect area;
    FrameDefect defect;
  };
  host::CapturedFrame no_stride = frame(ops::FrameFormat::Bgra8, {0, 0}, 16, 16);
  no_stride.frame.stride = 0;
  host::CapturedFrame short_stride = frame(ops::FrameFormat::Bgra8, {0, 0}, 16, 16);
  short_stride.frame.stride = 63;
  host::CapturedFrame few_bytes = frame(ops::FrameFormat::Rgb8, {0, 0}, 16, 16);
  few_bytes.bytes.pop_back();
  host::CapturedFrame many_bytes = frame(ops::FrameFormat::Rgb8, {0, 0}, 16, 16);
  many_bytes.bytes.push_back(0);
  host::CapturedFrame huge = frame(ops::FrameFormat::Rgb8, {0, 0}, 16, 16);
  huge.frame.height = 0xFFFFFFFF;  // stride x height far beyond the bytes, and no overflow read
  huge.frame.stride = std::uint64_t{1} << 40;
  host::CapturedFrame zero = frame(ops::FrameFormat::Rgb8, {0, 0}, 16, 16);
  zero.frame.width = 0;
  Case cases[] = {
      {"stride 0", std::move(no_stride), {0, 0, 16, 16}, FrameDefect::Shape},
      {"stride short of a row", std::move(short_stride), {0, 0, 16, 16}, FrameDefect::Shape},
      {"a byte too few", std::move(few_bytes), {0, 0, 16, 16}, FrameDefect::Shape},
      {"a byte too many", std::move(many_bytes), {0, 0, 16, 16}, FrameDefect::Shape},
      {"stride x height overflowing", std::move(huge), {0, 0, 16, 16}, FrameDefect::Shape},
      {"empty", std::move(zero), {0, 0, 16, 16}, FrameDefect::Shape},
      {"one pixel past the right edge", frame(ops::FrameFormat::Rgb8, {0, 0}, 16, 16), {1, 0, 16, 16},
       FrameDefect::Partial},
      {"beside the frame", frame(ops::FrameFormat::Rgb8, {0, 0}, 16, 16), {100, 100, 8, 8}, FrameDefect::Partial},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto image = crop_to_area(c.frame, c.area);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), c.defect);
  }
}

TEST(HostCaptureThumbnail, FitsInsideFiveHundredTwelveByThreeEightyFour) {
  EXPECT_EQ(thumbnail_size(1920, 1080), (std::pair<std::uint32_t, std::uint32_t>{512, 288}));
  EXPECT_EQ(thumbnail_size(100, 1000), (std::pair<std::uint32_t, std::uint32_t>{38, 384}));
  EXPECT_EQ(thumbnail_size(300, 200), (std::pair<std::uint32_t, std::uint32_t>{300, 200}));
  EXPECT_EQ(thumbnail_size(16384, 8), (std::pair<std::uint32_t, std::uint32_t>{512, 1}));
}

// Answers each capture with the next scripted frame (none: no answer).
class ScriptedSource final : public host::HostFrameSource {
 public:
  std::vector<std::optional<host::CapturedFrame>> answers;
  std::vector<ops::CaptureRequest> asked;
  std::optional<host::CapturedFrame> capture(const ops::CaptureRequest& request) override {
    asked.push_back(request);
    auto next = std::move(answers.front());
    answers.erase(answers.begin());
    return next;
  }
  void sample(const ops::OcrSample&) override {}
};

host::CapturedFrame status_only(ops::HostFrameStatus status) {
  host::CapturedFrame f;
  f.frame.status = status;
  return f;
}

TEST(HostCaptureDecode, EachAnswerGivesItsOutcome) {
  const ScreenRect display{0, 0, 1920, 1080};
  const ScreenRect area{100, 50, 100, 50};
  struct Case {
    const char* what;
    std::optional<host::CapturedFrame> answer;
    bool unchanged_ok;
    CaptureOutcome outcome;
    bool image, unchanged, refused, gone;
  };
  host::CapturedFrame off_display = frame(ops::FrameFormat::Bgra8, {1900, 50}, 100, 50);
  host::CapturedFrame named = status_only(ops::HostFrameStatus::NoFrame);
  named.frame.game = "   ";
  Case cases[] = {
      {"no answer", std::nullopt, false, CaptureOutcome::Unavailable, false, false, false, false},
      {"a frame", frame(ops::FrameFormat::Bgra8, {100, 50}, 100, 50), false, CaptureOutcome::Frame, true, false, false,
       false},
      {"a frame beyond the display, though the area is in it",
       frame(ops::FrameFormat::Bgra8, {100, 50}, 1900, 50), false, CaptureOutcome::Unavailable, false, false, false,
       false},
      {"a frame off the display", std::move(off_display), false, CaptureOutcome::Unavailable, false, false, false,
       false},
      {"unchanged, allowed", status_only(ops::HostFrameStatus::Unchanged), true, CaptureOutcome::Frame, false, true,
       false, false},
      {"unchanged, not allowed", status_only(ops::HostFrameStatus::Unchanged), false, CaptureOutcome::Unavailable,
       false, false, true, false},
      {"occluded", status_only(ops::HostFrameStatus::Occluded), false, CaptureOutcome::Occluded, false, false, false,
       false},
      {"unavailable", status_only(ops::HostFrameStatus::Unavailable), false, CaptureOutcome::Unavailable, false, false,
       false, false},
      {"no frame, a blank game name", std::move(named), false, CaptureOutcome::NoFrame, false, false, false, false},
      {"gone", status_only(ops::HostFrameStatus::Gone), false, CaptureOutcome::Unavailable, false, false, false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSource source;
    source.answers.push_back(std::move(c.answer));
    const ops::CaptureRequest request = loop_request("s1", 7, area, c.unchanged_ok);
    const HostCapture got = decode_host_frame(source, request, area, display);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.image.has_value(), c.image);
    EXPECT_EQ(got.thumbnail.has_value(), c.image);
    EXPECT_EQ(got.unchanged, c.unchanged);
    EXPECT_EQ(got.unchanged_refused, c.refused);
    EXPECT_EQ(got.gone, c.gone);
    EXPECT_FALSE(got.game);
    ASSERT_EQ(source.asked.size(), 1u);
    EXPECT_EQ(source.asked[0], request);
  }
}

TEST(HostCaptureDecode, KeepsTheHostsWordsAndBuildsTheLoopRequest) {
  ScriptedSource source;
  host::CapturedFrame f = frame(ops::FrameFormat::Rgb8, {0, 0}, 1920, 1080);
  f.frame.game = " Dune ";
  f.frame.keep = true;
  f.frame.window = ops::HostWindow{ops::HostWindowMode::Borderless, ScreenRect{0, 0, 1920, 1080}};
  source.answers.push_back(std::move(f));
  const ScreenRect display{0, 0, 1920, 1080};
  const HostCapture got = decode_host_frame(source, loop_request("s1", 3, display, true), display, display);
  EXPECT_EQ(got.format, "rgb8");
  EXPECT_EQ(got.game, " Dune ");
  EXPECT_TRUE(got.keep);
  EXPECT_TRUE(got.window);
  ASSERT_TRUE(got.thumbnail);
  EXPECT_EQ(got.thumbnail->width(), 512u);
  EXPECT_EQ(got.thumbnail->height(), 288u);

  const ops::CaptureRequest& asked = source.asked.at(0);
  EXPECT_EQ(asked.session_id, "s1");
  EXPECT_EQ(asked.seq, 3u);
  EXPECT_EQ(asked.margin, (ops::CaptureMargin{12, 4}));
  EXPECT_EQ(asked.formats, (std::vector<ops::FrameFormat>{ops::FrameFormat::Bgra8, ops::FrameFormat::Rgb8}));
  EXPECT_EQ(asked.purpose, ops::CapturePurpose::Loop);
  EXPECT_EQ(asked.source, ops::CaptureSourceKind::Live);
  EXPECT_FALSE(asked.selection_id);
}

}  // namespace
}  // namespace kavrel::auto_ocr
