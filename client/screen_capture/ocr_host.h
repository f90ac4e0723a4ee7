#pragma once
// The application's OCR host as the engine reaches it: frame capture for the
// engine, the other "ocr_host." host calls, and the engine's OCR events.
// Screen capture arrives later; until then unavailable_ocr_host() answers no
// host call and ignores the events.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "client/engine_binding/hooks.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::screen_capture {

class AppOcrHost {
 public:
  virtual ~AppOcrHost() = default;
  // "ocr_host.capture": answers through `reply` itself (pixels in the bytes), or not at all.
  virtual void capture_for_engine(const json::Value& args, engine_binding::HostReply reply) = 0;
  // Every other "ocr_host." call: the answer document, or none.
  virtual std::optional<json::Value> host_call(std::string_view name, const json::Value& args,
                                               std::span<const std::uint8_t> bytes) = 0;
  // "sdk-ocr-session".
  virtual void on_engine_event(const json::Value& payload) = 0;
  // "sdk-ocr-frame": the frame observation that feeds the OCR-session telemetry.
  virtual void observe_frame(const json::Value& payload) = 0;
};

std::shared_ptr<AppOcrHost> unavailable_ocr_host();

}  // namespace kavrel::client::screen_capture
