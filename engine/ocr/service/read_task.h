#pragma once
// Around the OCR service: the blocking task in which the automatic screen OCR
// reads one captured frame (image preparation, a continuous read, boxes mapped
// back to the frame, line pixels and ink on request), the "ocr-status" event of
// the recognise-and-translate operation, and the error for an unreadable image
// file.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "core/json/op_error.h"
#include "core/runtime/runtime.h"
#include "engine/ocr/models/catalog.h"
#include "engine/ocr/recognition/image.h"
#include "engine/ocr/measure/line_ink.h"
#include "engine/ocr/measure/line_pixels.h"
#include "engine/ocr/service/service.h"

namespace kavrel::host {
class HostHooks;
}

namespace kavrel::ocr {

// Something that reads an RGB image in place of the OCR service.
class OcrReader {
 public:
  virtual ~OcrReader() = default;
  virtual std::expected<OcrResult, std::string> read(const RgbView& image) = 0;
};

// A line's box as a map key: its eight coordinates compared bit for bit.
using QuadKey = std::array<std::uint32_t, 8>;
QuadKey quad_key(const Quad& quad);

struct OcrReadRequest {
  std::shared_ptr<OcrService> service;
  std::shared_ptr<const RgbBitmap> image;  // as captured
  std::optional<OcrModelPaths> models;
  float upscale = 1.0F;  // the wished enlargement, 1 to 2
  bool invert = false;   // read the colour-inverted image
  bool warm_up = false;  // warm the service up before the read
  bool want_line_pixels = false;
  bool want_line_ink = false;
  std::shared_ptr<OcrReader> reader;  // replaces the service for this read when present
  std::shared_ptr<void> permits;      // the caller's read permits, given back when the task ends
  std::optional<std::uint64_t> deferred;
};

struct OcrReadOutcome {
  std::expected<OcrResult, std::string> result = std::unexpected(std::string());
  std::map<QuadKey, LinePixels> line_pixels;
  std::map<QuadKey, LineInk> line_ink;
  std::uint64_t elapsed_ms = 0;  // the recognition alone
  std::uint64_t deferred = 0;    // the request's, else the service's line cache's
  float image_width = 0.0F;
  bool warm_up = false;
};

namespace service {

// Reads one frame; blocks for the whole read (run it on a blocking thread).
OcrReadOutcome read_task(OcrReadRequest request);
// read_task on a blocking thread of `rt`; the caller awaits or joins the handle.
runtime::JoinHandle<OcrReadOutcome> spawn_read_task(runtime::Runtime& rt, OcrReadRequest request);

// The image to read instead of the captured one, with its scale factors: enlarged by the
// wished factor (clamped to 1..2, never past 12,000,000 pixels unless the frame already was),
// inverted when asked. Nothing when the captured image is read as it is.
std::optional<std::tuple<RgbBitmap, float, float>> prepare_image(const RgbView& image, float upscale,
                                                                  bool invert);

// Sends "ocr-status" {"requestId": id or null, "phase": phase}; nothing without hooks.
void emit_ocr_status(const host::HostHooks* hooks, const std::optional<std::string>& request_id,
                     std::string_view phase);

// "image_path: cannot read (<reason>)", invalid_args, no detail.
ops::OpError image_path_error(const std::error_code& error);

}  // namespace service
}  // namespace kavrel::ocr
