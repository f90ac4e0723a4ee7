/*
 * Asks the host's frame source for a picture and turns the answer into a HostCapture holding
 * tightly packed RGB pixels of exactly the requested area. loop_request builds the request, and
 * decode_host_frame maps the host's status to an outcome. For a delivered frame it checks the
 * position against the display, lets crop_to_area verify and convert the bytes, and then derives
 * the thumbnail from the cropped image.
 */
#include "engine/ocr/auto/host_capture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/log/log.h"
#include "core/text/white_space.h"

namespace kavrel::auto_ocr {
namespace {

constexpr std::uint32_t kThumbWidth = 512;
constexpr std::uint32_t kThumbHeight = 384;

bool inside(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, const records::ScreenRect& outer) {
  return x >= outer.x && y >= outer.y && x + w <= std::int64_t{outer.x} + outer.width &&
         y + h <= std::int64_t{outer.y} + outer.height;
}

}  // namespace

std::string_view defect_name(FrameDefect defect) noexcept {
  switch (defect) {
    case FrameDefect::Shape: return "Shape";
    case FrameDefect::Partial: return "Partial";
    case FrameDefect::OffDisplay: return "OffDisplay";
  }
  // Reached only by a value outside the enumerators.
  return "Shape";
}

// On success the captured bytes may have been moved out, so the caller must not read them
// afterwards.
std::expected<AreaImage, FrameDefect> crop_to_area(host::CapturedFrame& captured, const records::ScreenRect& area) {
  const host::HostFrame& f = captured.frame;
  const std::uint64_t bpp = f.format == ops::FrameFormat::Bgra8 ? 4 : 3;
  // Rows may carry padding, so the stride can exceed the pixel bytes but never fall below them. A
  // zero height must be refused here because the next test divides by it.
  if (f.width == 0 || f.height == 0 || f.stride < bpp * f.width) return std::unexpected(FrameDefect::Shape);
  if (f.stride > std::numeric_limits<std::uint64_t>::max() / f.height) return std::unexpected(FrameDefect::Shape);
  // The padding of the last row counts too: 50 rows with a stride of 416 need exactly 20800 bytes.
  if (f.stride * f.height != captured.bytes.size()) return std::unexpected(FrameDefect::Shape);

  const std::int64_t fx = f.origin.x, fy = f.origin.y;
  const std::int64_t ax = area.x, ay = area.y;
  const std::int64_t left = std::max(ax, fx), top = std::max(ay, fy);
  const std::int64_t right = std::min(ax + area.width, fx + f.width);
  const std::int64_t bottom = std::min(ay + area.height, fy + f.height);
  // The frame may be larger than the area but must cover all of it: for an area from x = 100 to
  // 300, a frame from 90 to 310 passes and one starting at 110 is Partial.
  if (right <= left || bottom <= top || left != ax || top != ay || right - left != area.width ||
      bottom - top != area.height)
    return std::unexpected(FrameDefect::Partial);

  AreaImage out;
  out.width = area.width;
  out.height = area.height;
  out.origin = ops::ScreenPoint{area.x, area.y};
  const bool same = fx == ax && fy == ay && f.width == area.width && f.height == area.height;
  // Only unpadded RGB of the exact area already has the output layout, so its buffer is taken over
  // without a copy.
  if (same && f.format == ops::FrameFormat::Rgb8 && f.stride == 3ULL * f.width) {
    out.rgb = std::move(captured.bytes);
    captured.bytes.clear();
    return out;
  }
  // A Bgra8 or padded frame of the exact area is repacked below but does not count as cropped.
  out.cropped = !same;
  const std::size_t row_bytes = std::size_t{area.width} * 3;
  out.rgb.resize(row_bytes * area.height);
  // The coverage test above guarantees that both differences are non-negative, so the casts to
  // unsigned are sound.
  const std::uint64_t dx = static_cast<std::uint64_t>(ax - fx);
  const std::uint64_t dy = static_cast<std::uint64_t>(ay - fy);
  for (std::uint32_t r = 0; r < area.height; ++r) {
    // With the area at x = 100, the frame at x = 88 and 4 bytes per pixel, each row starts 48
    // bytes in.
    const std::uint8_t* src = captured.bytes.data() + (dy + r) * f.stride + dx * bpp;
    std::uint8_t* dst = out.rgb.data() + r * row_bytes;
    if (bpp == 3) {
      std::copy_n(src, row_bytes, dst);
      continue;
    }
    for (std::uint32_t c = 0; c < area.width; ++c, src += 4, dst += 3) {
      // Blue and red swap places, and the fourth byte is dropped.
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
    }
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height) {
  // One factor for both sides keeps the proportions, and the cap of 1 prevents enlargement:
  // 1920x1080 takes 512/1920 and becomes 512x288. The maximum with 1 avoids a division by zero.
  const float s = std::min({static_cast<float>(kThumbWidth) / static_cast<float>(std::max(width, 1U)),
                            static_cast<float>(kThumbHeight) / static_cast<float>(std::max(height, 1U)), 1.0F});
  const auto side = [s](std::uint32_t v) {
    // A very flat image would round to nothing: 5000x2 scales its height to about 0.2, which is
    // raised to 1.
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::lround(s * static_cast<float>(v))), 1);
  };
  return {side(width), side(height)};
}

HostCapture decode_host_frame(host::HostFrameSource& source, const ops::CaptureRequest& request,
                              const records::ScreenRect& area, const records::ScreenRect& display) {
  HostCapture out;
  std::optional<host::CapturedFrame> captured = source.capture(request);
  // Without an answer the result keeps its default values.
  if (!captured) return out;
  const host::HostFrame& f = captured->frame;
  if (f.game && !text::trim_white_space(*f.game).empty()) out.game = f.game;
  out.window = f.window;
  out.keep = f.keep;
  switch (f.status) {
    case ops::HostFrameStatus::Ok: {
      out.format = f.format == ops::FrameFormat::Bgra8 ? "bgra8" : "rgb8";
      // OffDisplay stands unless the whole frame lies on the display; only then does crop_to_area
      // replace it with an image or its own defect.
      std::expected<AreaImage, FrameDefect> image = std::unexpected(FrameDefect::OffDisplay);
      if (inside(f.origin.x, f.origin.y, f.width, f.height, display)) image = crop_to_area(*captured, area);
      if (!image) {
        KLOG_WARN("[Auto OCR] the host's frame is unusable (why={}, seq={})", defect_name(image.error()), request.seq);
        break;
      }
      const auto [tw, th] = thumbnail_size(image->width, image->height);
      auto thumb = ocr::resize(image->view(), tw, th, ocr::ResizeFilter::linear);
      // A failed resize only leaves the thumbnail empty; the frame still counts.
      if (thumb) out.thumbnail = std::move(*thumb);
      out.cropped = image->cropped;
      // The image is moved last, because the thumbnail and the cropped flag are read from it.
      out.image = std::move(*image);
      out.outcome = CaptureOutcome::Frame;
      break;
    }
    case ops::HostFrameStatus::Unchanged:
      // An unchanged screen is a Frame outcome without an image, so the flag must be looked at
      // before the image is used. The answer is accepted only if the request allowed it.
      if (request.unchanged_ok) {
        out.unchanged = true;
        out.outcome = CaptureOutcome::Frame;
      } else {
        out.unchanged_refused = true;
      }
      break;
    case ops::HostFrameStatus::Occluded: out.outcome = CaptureOutcome::Occluded; break;
    case ops::HostFrameStatus::Unavailable: break;
    case ops::HostFrameStatus::NoFrame: out.outcome = CaptureOutcome::NoFrame; break;
    case ops::HostFrameStatus::Gone: out.gone = true; break;
  }
  return out;
}

ops::CaptureRequest loop_request(std::string session_id, std::uint64_t seq, const records::ScreenRect& area,
                                 bool unchanged_ok) {
  ops::CaptureRequest r;
  r.session_id = std::move(session_id);
  r.seq = seq;
  r.source = ops::CaptureSourceKind::Live;
  r.area = area;
  r.margin = ops::CaptureMargin{12, 4};
  // These are the two pixel layouts crop_to_area can read; a further one would need its own
  // conversion there.
  r.formats = {ops::FrameFormat::Bgra8, ops::FrameFormat::Rgb8};
  r.purpose = ops::CapturePurpose::Loop;
  r.unchanged_ok = unchanged_ok;
  return r;
}

}  // namespace kavrel::auto_ocr
