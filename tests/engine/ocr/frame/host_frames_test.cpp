// Host frames turned into RGB images: both pixel formats, padded rows, and
// every frame the host may send wrong (an outcome that is no frame, zero or
// huge sizes, short strides, byte counts that fit neither the rows nor the
// format) refused with its reason before anything is allocated.

#include "engine/ocr/frame/host_frames.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavrel::ocr::host_frames {
namespace {

using ops::FrameFormat;
using ops::HostFrameStatus;

// Describes a frame without carrying its bytes, so a test can pair any claimed geometry with any
// byte count. Status defaults to Ok, which leaves size, stride and format as the things under
// test.
host::HostFrame frame_of(std::uint32_t w, std::uint32_t h, std::uint64_t stride, FrameFormat format,
                         HostFrameStatus status = HostFrameStatus::Ok) {
  host::HostFrame f;
  f.status = status;
  f.width = w;
  f.height = h;
  f.stride = stride;
  f.format = format;
  return f;
}

TEST(HostFrames, BgraRowsWithPaddingBecomePackedRgb) {
  // 2x2, stride 12 (4 bytes of padding a row); the last row comes without its padding.
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 255, 4, 5, 6, 255, 9, 9, 9, 9,  //
                                           7, 8, 9, 0,   10, 11, 12, 0};
  // Pixel bytes 1, 2, 3, 255 come out as 3, 2, 1: blue and red swap and the fourth byte is
  // dropped, whether it is 255 or 0. The 20 bytes are one full stride of 12 plus a bare last row
  // of 8.
  auto image = decode_host_frame(bytes, frame_of(2, 2, 12, FrameFormat::Bgra8));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width(), 2U);
  EXPECT_EQ(image->height(), 2U);
  EXPECT_EQ(image->bytes(), (std::vector<std::uint8_t>{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}));
}

TEST(HostFrames, RgbRowsAreCopied) {
  // Six pixel bytes and two of padding a row; unlike the BGRA case the last row has its padding
  // too, and 2 * 8 = 16 bytes is accepted as well.
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
  auto image = decode_host_frame(bytes, frame_of(2, 2, 8, FrameFormat::Rgb8));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->bytes(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(HostFrames, UnusableFramesAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    host::HostFrame frame;
    std::size_t bytes;
    const char* error;
  };
  // The order of the checks shows here: "gone" is also 0x0 but reports its status, and 16384x16384
  // has no bytes but reports its size. For 4x2 with stride 16 the least is 16 + 16 = 32 bytes, so
  // 31 fail. With the huge stride, 2 * stride + 16 would wrap in 64 bits to 14 and seem to fit
  // into 48 bytes. The rgb8 case has bytes to spare: 32 against 2 * 12 = 24.
  const std::vector<Case> cases = {
      {"unchanged", frame_of(2, 2, 8, FrameFormat::Bgra8, HostFrameStatus::Unchanged), 16,
       "the host answered unchanged, not a frame"},
      {"gone", frame_of(0, 0, 0, FrameFormat::Bgra8, HostFrameStatus::Gone), 0, "the host answered gone, not a frame"},
      {"zero width", frame_of(0, 5, 0, FrameFormat::Bgra8), 0, "the frame is empty (0x5)"},
      {"zero height", frame_of(5, 0, 20, FrameFormat::Bgra8), 0, "the frame is empty (5x0)"},
      {"side too long", frame_of(16385, 1, 16385 * 4, FrameFormat::Bgra8), 16385 * 4,
       "the frame is too large (16385x1)"},
      {"too many pixels", frame_of(16384, 16384, 16384 * 4, FrameFormat::Bgra8), 0,
       "the frame is too large (16384x16384)"},
      {"stride shorter than a row", frame_of(4, 2, 12, FrameFormat::Bgra8), 24,
       "the row stride 12 is shorter than a row of 16 bytes"},
      {"bytes missing", frame_of(4, 2, 16, FrameFormat::Bgra8), 31,
       "the frame has 31 bytes, too few for 4x2 bgra8 with stride 16"},
      {"no bytes", frame_of(4, 2, 16, FrameFormat::Bgra8), 0,
       "the frame has 0 bytes, too few for 4x2 bgra8 with stride 16"},
      {"stride past every byte", frame_of(4, 3, UINT64_MAX / 2, FrameFormat::Bgra8), 48,
       "the frame has 48 bytes, too few for 4x3 bgra8 with stride 9223372036854775807"},
      {"RGBA bytes called rgb8", frame_of(4, 2, 12, FrameFormat::Rgb8), 32,
       "the frame has 32 bytes, more than 2 rows of stride 12: not 4x2 rgb8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes(c.bytes, 0x80);
    auto image = decode_host_frame(bytes, c.frame);
    // Must stop the case here on failure, because error() may only be read when there is no image.
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), c.error);
  }
}

TEST(HostFrames, OneRowNeedsNoFullStride) {
  const std::vector<std::uint8_t> bytes(12, 7);
  // The stride of 64 is far more than the 12 bytes given, but a single row needs just its pixels:
  // 3 * 4 bytes in, 3 * 3 out.
  auto image = decode_host_frame(bytes, frame_of(3, 1, 64, FrameFormat::Bgra8));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->bytes().size(), 9U);
}

// Answers with a scripted frame and keeps the request it was asked.
class ScriptedSource final : public host::HostFrameSource {
 public:
  // Empty stands for a capture that gave nothing.
  std::optional<host::CapturedFrame> answer;
  std::optional<ops::CaptureRequest> asked;
  // Returns a copy of the answer, so a test can change one field between calls and ask again.
  std::optional<host::CapturedFrame> capture(const ops::CaptureRequest& request) override {
    asked = request;
    return answer;
  }
  void sample(const ops::OcrSample&) override {}
};

TEST(HostFrames, CaptureAreaOnceAsksForTheFrozenSelection) {
  ScriptedSource source;
  // Rows without padding: 8 * 3 = 24 bytes of stride, 192 bytes in all.
  source.answer = host::CapturedFrame{std::vector<std::uint8_t>(8 * 8 * 3, 1), frame_of(8, 8, 24, FrameFormat::Rgb8)};
  // The negative x, left of the origin, must reach the request with its sign.
  const records::ScreenRect area{-100, 20, 8, 8};
  auto image = capture_area_once(source, " sel-1 ", area);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->bytes().size(), 8U * 8U * 3U);
  ASSERT_TRUE(source.asked);
  const json::Value sent = source.asked->to_json();
  // The spaces around the id are kept: it is passed on as given, not trimmed.
  EXPECT_EQ(sent["selection_id"], " sel-1 ");
  EXPECT_EQ(sent["source"], "frozen");
  EXPECT_EQ(sent["purpose"], "selection_text");
  // Arrays compare in order, so bgra8 has to be listed before rgb8.
  EXPECT_EQ(sent["formats"], json::Value::parse(R"(["bgra8","rgb8"])"));
  EXPECT_EQ(sent["unchanged_ok"], false);
  EXPECT_EQ(sent["area"], json::Value::parse(R"({"x":-100,"y":20,"width":8,"height":8})"));

  source.answer->frame.height = 9;  // one row more than the bytes hold
  // Nine rows of 24 bytes need 216 and only 192 are there. The refusal by the decoder arrives as
  // an empty result, the same as when the source answers nothing below.
  EXPECT_FALSE(capture_area_once(source, "sel-1", area));
  source.answer.reset();
  EXPECT_FALSE(capture_area_once(source, "sel-1", area));
}

}  // namespace
}  // namespace kavrel::ocr::host_frames
