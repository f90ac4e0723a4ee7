#pragma once
// One frame of an automatic OCR run, asked of the host: the "ocr_host.capture"
// call, the capture area cut out of the host's frame as packed RGB (converted
// from BGRA in the same pass), the thumbnail, and the capture outcome the run
// reports. Plain blocking code: the run calls it on a blocking worker.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract/auto_ocr.h"
#include "core/records/screen_rect.h"
#include "engine/host/frame_source.h"
#include "engine/ocr/recognition/image.h"

namespace kavrel::auto_ocr {

// The capture area cut out of a host frame: 3 bytes per pixel, rows without padding.
struct AreaImage {
  std::vector<std::uint8_t> rgb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ops::ScreenPoint origin{};
  bool cropped = false;  // the frame's rectangle was not the area: pixels were cut or converted
  ocr::RgbView view() const { return ocr::RgbView{width, height, rgb.data()}; }
};

// Why a host frame cannot serve: an unusable shape (empty, a stride short of a row, a byte count
// that is not stride x height), an area not wholly inside the frame, or a frame beyond the display.
enum class FrameDefect { Shape, Partial, OffDisplay };
std::string_view defect_name(FrameDefect defect) noexcept;

// Cuts `area` out of the frame. An rgb8 frame that is exactly the area without row padding gives
// its buffer away (the frame's bytes are left empty); nothing is ever read outside the buffer.
std::expected<AreaImage, FrameDefect> crop_to_area(host::CapturedFrame& frame, const records::ScreenRect& area);

// What the run reports of a capture (its word: ops::to_word).
using ops::CaptureOutcome;

struct HostCapture {
  std::optional<AreaImage> image;       // only for a usable "ok" frame
  std::optional<ocr::RgbBitmap> thumbnail;  // with the image: it, scaled to fit 512 x 384
  std::optional<std::string> format;    // "bgra8" or "rgb8", for status "ok"
  std::optional<std::string> game;      // the host's game name, when not blank
  std::optional<ops::HostWindow> window;
  bool keep = false;
  bool cropped = false;
  bool unchanged = false;          // "unchanged", and the request allowed it
  bool unchanged_refused = false;  // "unchanged", although the request did not allow it
  bool gone = false;               // the host has no capture session for this run any more
  CaptureOutcome outcome = CaptureOutcome::Unavailable;
};

// The size of the thumbnail of a w x h image: fits 512 x 384, never larger than the image.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height);

// One capture host call for `request` and what came of it. A failed or unreadable call is not an
// error: the capture then has no image and the outcome "unavailable". A defective frame is logged
// ("[Auto OCR] the host's frame is unusable" with why and seq) and gives no image.
HostCapture decode_host_frame(host::HostFrameSource& source, const ops::CaptureRequest& request,
                              const records::ScreenRect& area, const records::ScreenRect& display);

// The request of a run's capture number `seq` over `area`: live frames, margins 12 and 4, both
// pixel formats, purpose "loop".
ops::CaptureRequest loop_request(std::string session_id, std::uint64_t seq, const records::ScreenRect& area,
                                 bool unchanged_ok);

}  // namespace kavrel::auto_ocr
