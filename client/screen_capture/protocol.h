#pragma once
// The exchange of the engine's frame host call "ocr_host.capture": the
// request as the application reads it, and the reply (one JSON object and,
// for a delivered frame, the pixel bytes).
//
// Reply statuses: "ok" (a frame follows), "unchanged", "occluded",
// "unavailable", "no_frame", "gone". Pixel payload: height rows of stride
// bytes, top row first, no padding; "rgb8" pixels red, green, blue; "bgra8"
// blue, green, red, alpha.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "client/screen_capture/registry.h"
#include "core/contract/auto_ocr.h"
#include "core/json/io.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::screen_capture::protocol {

using ops::CaptureSourceKind;
using ops::FrameFormat;

// Extra pixels wanted around the area. Read signed (the engine writes
// non-negative numbers); a negative side counts as none.
struct Margin {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Margin&, const Margin&) = default;
};

// The host call's arguments: an object (unknown keys, "purpose" among them,
// ignored) or an array of these values in this order. "source" and "area"
// are required.
struct Request {
  std::optional<std::string> session_id;
  std::uint64_t seq = 0;
  CaptureSourceKind source = CaptureSourceKind::Live;
  std::optional<std::string> selection_id;
  ScreenRect area;
  Margin margin;
  std::vector<FrameFormat> formats;  // accepted layouts, preferred first
  bool unchanged_ok = false;
  friend bool operator==(const Request&, const Request&) = default;
};

std::expected<Request, std::string> read_request(const json::Value& args);

// Status codes as given to reply(); any other code is written "gone".
enum Status : std::uint8_t { kOk = 0, kUnchanged = 1, kOccluded = 2, kUnavailable = 3, kNoFrame = 4, kGone = 5 };

// The frame a reply describes.
struct FrameMeta {
  std::int32_t x = 0;  // screen position of the top-left pixel
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t stride = 0;
  bool rgb8 = false;  // false: "bgra8"
};

// The reply object: "status" always; "width", "height", "stride", "format"
// and "origin" only for "ok" with a frame; "game" (the preferred name, else
// the name) and "window" {"mode", "client"} whenever a window is given;
// "keep": true only when set.
json::Value reply(std::uint8_t status, const std::optional<FrameMeta>& frame,
                  const std::optional<WindowDescription>& window, bool keep);

}  // namespace kavrel::client::screen_capture::protocol

KAVREL_JSON_DECLARE(kavrel::client::screen_capture::protocol::Margin);
KAVREL_JSON_DECLARE(kavrel::client::screen_capture::protocol::Request);
