/*
 * Converts a captured frame into an RgbBitmap in two stages: status, size, stride and byte count
 * are checked first, then the bitmap is created and filled row by row. capture_area_once requests
 * a frozen area and passes the answer through the same decoder. A decoding error travels up as
 * text, is logged there and becomes none, so its caller sees the same result as for a failed
 * capture. No state is kept between calls.
 */
#include "engine/ocr/frame/host_frames.h"

#include <fmt/format.h>

#include "core/log/log.h"

namespace kavrel::ocr::host_frames {

namespace {

std::string_view status_word(ops::HostFrameStatus status) {
  switch (status) {
    case ops::HostFrameStatus::Ok: return "ok";
    case ops::HostFrameStatus::Unchanged: return "unchanged";
    case ops::HostFrameStatus::Occluded: return "occluded";
    case ops::HostFrameStatus::Unavailable: return "unavailable";
    case ops::HostFrameStatus::NoFrame: return "no_frame";
    case ops::HostFrameStatus::Gone: return "gone";
  }
  return "an unknown status";
}

}  // namespace

std::expected<RgbBitmap, std::string> decode_host_frame(std::span<const std::uint8_t> bytes,
                                                       const host::HostFrame& frame) {
  if (frame.status != ops::HostFrameStatus::Ok)
    return std::unexpected(fmt::format("the host answered {}, not a frame", status_word(frame.status)));
  const std::uint64_t w = frame.width;
  const std::uint64_t h = frame.height;
  if (w == 0 || h == 0) return std::unexpected(fmt::format("the frame is empty ({}x{})", w, h));
  // The side limits are tested before the product, and both sides are already 64-bit, so w * h
  // cannot overflow. 8192x4096 is exactly the pixel limit and passes; 8192x4097 does not.
  if (w > kMaxSide || h > kMaxSide || w * h > kMaxPixels)
    return std::unexpected(fmt::format("the frame is too large ({}x{})", w, h));
  const bool bgra = frame.format == ops::FrameFormat::Bgra8;
  const std::uint64_t channels = bgra ? 4 : 3;
  const std::uint64_t row = w * channels;  // at most 65536: no overflow below
  const std::uint64_t stride = frame.stride;
  if (stride < row) return std::unexpected(fmt::format("the row stride {} is shorter than a row of {} bytes", stride, row));
  // The last row needs no padding; no more than `height` full strides are taken. A stride so
  // large that the rows cannot fit the bytes is refused before any product is formed.
  const std::uint64_t size = bytes.size();
  const std::string_view format = bgra ? "bgra8" : "rgb8";
  // size >= row must come first or the subtraction would wrap, and h == 1 avoids dividing by zero.
  // For a 2x3 bgra8 frame with stride 12, row is 8: 32 bytes pass, as (32 - 8) / 2 is 12, while 31
  // bytes give 11 and fail.
  const bool fits = size >= row && (h == 1 || stride <= (size - row) / (h - 1));
  if (!fits)
    return std::unexpected(
        fmt::format("the frame has {} bytes, too few for {}x{} {} with stride {}", size, w, h, format, stride));
  if (size > stride * h)
    return std::unexpected(fmt::format("the frame has {} bytes, more than {} rows of stride {}: not {}x{} {}", size,
                                       h, stride, w, h, format));
  auto made = RgbBitmap::create(frame.width, frame.height);
  if (!made) return std::unexpected(std::move(made.error()));
  RgbBitmap out = std::move(*made);
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    // Rows start a full stride apart, but just the first `row` bytes of each are read, so padding
    // never reaches the image.
    const std::uint8_t* src = bytes.data() + y * stride;
    std::uint8_t* dst = out.row(y);
    if (bgra) {
      for (std::uint64_t x = 0; x < w; ++x, src += 4, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
      }
    } else {
      std::copy(src, src + row, dst);
    }
  }
  return out;
}

std::optional<RgbBitmap> capture_area_once(host::HostFrameSource& source, const std::string& selection_id,
                                          const records::ScreenRect& area) {
  ops::CaptureRequest request;
  request.selection_id = selection_id;
  request.source = ops::CaptureSourceKind::Frozen;
  request.area = area;
  request.formats = {ops::FrameFormat::Bgra8, ops::FrameFormat::Rgb8};
  request.purpose = ops::CapturePurpose::SelectionText;
  // decode_host_frame accepts no status but Ok, so an "unchanged" answer would yield no image
  // here.
  request.unchanged_ok = false;
  auto captured = source.capture(request);
  if (!captured) return std::nullopt;
  auto decoded = decode_host_frame(captured->bytes, captured->frame);
  if (!decoded) {
    log::warn("[Auto OCR] the host's frozen area is unusable: {}", decoded.error());
    return std::nullopt;
  }
  return std::move(*decoded);
}

}  // namespace kavrel::ocr::host_frames
