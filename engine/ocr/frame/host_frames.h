#pragma once
// Frames the host captured for the engine ("frame_source": "host") turned
// into RGB images, and the one-shot capture of a selected area's frozen
// frame. Everything the host sends is checked before anything is allocated:
// the outcome, zero and oversized dimensions, the row stride against the
// pixel format, and the byte count against both.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/records/screen_rect.h"
#include "engine/host/frame_source.h"
#include "engine/ocr/recognition/image.h"

namespace kavrel::ocr::host_frames {

// The largest frame taken: each side at most 16384 pixels and at most
// 33,554,432 pixels in all (the capture rectangle's limits).
inline constexpr std::uint32_t kMaxSide = 16384;
inline constexpr std::uint64_t kMaxPixels = 33'554'432;

// The image of a frame the host answered with, or why it is unusable:
//   "the host answered {status}, not a frame"   any status but "ok"
//   "the frame is empty ({w}x{h})"               a zero side
//   "the frame is too large ({w}x{h})"           beyond the limits above
//   "the row stride {s} is shorter than a row of {n} bytes"
//   "the frame has {n} bytes, too few for {w}x{h} {format} with stride {s}"
//   "the frame has {n} bytes, more than {h} rows of stride {s}: not {w}x{h} {format}"
// Both pixel formats are read ("bgra8": blue, green, red, alpha; "rgb8"); alpha is dropped.
std::expected<RgbBitmap, std::string> decode_host_frame(std::span<const std::uint8_t> bytes,
                                                       const host::HostFrame& frame);

// One "ocr_host.capture" for the frozen frame of `selection_id` over `area`
// (purpose "selection_text", formats "bgra8" then "rgb8", no "unchanged"
// answer), decoded. None when the host gives no frame or an unusable one
// (logged as "[Auto OCR] the host's frozen area is unusable: {why}").
// Blocks while the host answers: run it on a blocking worker.
std::optional<RgbBitmap> capture_area_once(host::HostFrameSource& source, const std::string& selection_id,
                                          const records::ScreenRect& area);

}  // namespace kavrel::ocr::host_frames
