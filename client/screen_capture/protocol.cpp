#include "client/screen_capture/protocol.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <tuple>

#include "core/json/record.h"

namespace kj = kavrel::json;
namespace kp = kavrel::client::screen_capture::protocol;

template <>
struct kj::Describe<kp::Margin> {
  using T = kp::Margin;
  static constexpr std::string_view name = "Margin";
  static constexpr auto fields = std::tuple{field("x", &T::x), field("y", &T::y)};
};
KAVREL_JSON_DEFINE(kp::Margin);

template <>
struct kj::Describe<kp::Request> {
  using T = kp::Request;
  static constexpr std::string_view name = "CaptureRequest";
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),
      field("seq", &T::seq).defaulted(),
      field("source", &T::source),
      field("selection_id", &T::selection_id),
      field("area", &T::area),
      field("margin", &T::margin).defaulted(),
      field("formats", &T::formats).defaulted(),
      field("unchanged_ok", &T::unchanged_ok).defaulted(),
  };
};
KAVREL_JSON_DEFINE(kp::Request);

namespace kavrel::client::screen_capture::protocol {

namespace {

constexpr std::string_view kStatusWords[] = {"ok", "unchanged", "occluded", "unavailable", "no_frame", "gone"};

json::Value rect_value(const ScreenRect& r) {
  return json::Value{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

std::string_view mode_word(std::uint8_t mode) {
  switch (mode) {
    case 0: return "fullscreen";
    case 1: return "borderless";
    default: return "windowed";
  }
}

}  // namespace

std::expected<Request, std::string> read_request(const json::Value& args) {
  auto read = json::from_value<Request>(args);
  if (!read) return std::unexpected(read.error().message);
  return std::move(*read);
}

json::Value reply(std::uint8_t status, const std::optional<FrameMeta>& frame,
                  const std::optional<WindowDescription>& window, bool keep) {
  const std::uint8_t code = status < std::size(kStatusWords) ? status : std::uint8_t{kGone};
  json::Value out = json::Value::object();
  out["status"] = kStatusWords[code];
  if (code == kOk && frame) {
    out["width"] = frame->width;
    out["height"] = frame->height;
    out["stride"] = frame->stride;
    out["format"] = frame->rgb8 ? "rgb8" : "bgra8";
    out["origin"] = json::Value{{"x", frame->x}, {"y", frame->y}};
  }
  if (window) {
    out["game"] = window->preferred_name ? *window->preferred_name : window->name;
    out["window"] = json::Value{{"mode", mode_word(window->mode)}, {"client", rect_value(window->client)}};
  }
  if (keep) out["keep"] = true;
  return out;
}

}  // namespace kavrel::client::screen_capture::protocol
