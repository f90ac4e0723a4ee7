#include "engine/capi/ocr_host.h"

#include <chrono>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/json/io.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "core/text/white_space.h"
#include "engine/host/host_hooks.h"

template <>
struct kavrel::json::Describe<kavrel::host::FrameInterest> {
  using T = kavrel::host::FrameInterest;
  static constexpr std::string_view name = "FrameInterest";
  static constexpr auto fields = std::tuple{field("frame", &T::frame).defaulted(false),
                                            field("thumbnail", &T::thumbnail).defaulted(false),
                                            field("line_pixels", &T::line_pixels).defaulted(false)};
};
KAVREL_JSON_DEFINE(kavrel::host::FrameInterest);

namespace kavrel::capi::answers {
// One member of a host answer, read through a record of that one member.
struct Rects {
  std::vector<kavrel::records::ScreenRect> v;
};
struct Monitors {
  std::vector<kavrel::ops::OcrMonitor> v;
};
struct Texts {
  std::vector<std::string> v;
};
struct Text {
  std::string v;
};
struct Rect {
  kavrel::records::ScreenRect v;
};
}  // namespace kavrel::capi::answers

KAVREL_JSON_DECLARE(kavrel::capi::answers::Rects);
KAVREL_JSON_DECLARE(kavrel::capi::answers::Monitors);
KAVREL_JSON_DECLARE(kavrel::capi::answers::Texts);
KAVREL_JSON_DECLARE(kavrel::capi::answers::Text);
KAVREL_JSON_DECLARE(kavrel::capi::answers::Rect);

#define KAVREL_ANSWER_RECORD(T)                                            \
  template <>                                                              \
  struct kavrel::json::Describe<kavrel::capi::answers::T> {                \
    using R = kavrel::capi::answers::T;                                    \
    static constexpr std::string_view name = #T;                           \
    static constexpr auto fields = std::tuple{field("v", &R::v)};          \
  };                                                                       \
  KAVREL_JSON_DEFINE(kavrel::capi::answers::T)
KAVREL_ANSWER_RECORD(Rects);
KAVREL_ANSWER_RECORD(Monitors);
KAVREL_ANSWER_RECORD(Texts);
KAVREL_ANSWER_RECORD(Text);
KAVREL_ANSWER_RECORD(Rect);
#undef KAVREL_ANSWER_RECORD

namespace kavrel::capi {

namespace {

using json::Value;

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// One host call to the newest live engine's host; none without one or without an answer.
std::optional<host::HostAnswer> call(std::string_view name, const Value& args, std::span<const std::uint8_t> bytes = {}) {
  auto hooks = host::hooks_registry::current();
  if (!hooks) return std::nullopt;
  return hooks->call(name, args, bytes);
}

void emit(std::string_view name, const Value& payload) {
  auto hooks = host::hooks_registry::current();
  if (!hooks) return;
  hooks->emit_event(name, payload.dump(-1, ' ', false, Value::error_handler_t::replace));
}

// The member `field` of the answer read as T: none for no answer, a non-object answer or a
// missing member (and, with `null_is_missing`, a null one) without a word; none with the
// wrong-shape warning when it cannot be read.
template <class Box>
std::optional<decltype(Box::v)> answer_field(const std::optional<host::HostAnswer>& answer,
                                             std::string_view call_name, std::string_view field,
                                             bool null_is_missing = false) {
  if (!answer || !answer->value().is_object()) return std::nullopt;
  const auto it = answer->value().find(std::string(field));
  if (it == answer->value().end() || (null_is_missing && it->is_null())) return std::nullopt;
  Value boxed = Value::object();
  boxed["v"] = *it;
  auto read = json::from_value<Box>(boxed);
  if (!read) {
    log::warn("[FFI] host call {}: `{}` has the wrong shape: {}", call_name, field, read.error().text());
    return std::nullopt;
  }
  return std::move(read->v);
}

// An "error" member: its text when not empty; none (success) otherwise.
std::optional<std::string> error_field(const std::optional<host::HostAnswer>& answer, std::string_view call_name) {
  auto text = answer_field<answers::Text>(answer, call_name, "error", true);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

Value session_payload(const host::OcrSessionReport& report) {
  namespace sr = host::session_report;
  Value out = Value::object();
  out["session_id"] = report.session_id;
  out["at_ms"] = now_ms();
  const auto opt = [](const auto& v) { return v ? Value(*v) : Value(); };
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, sr::Started>) {
          out["kind"] = "started";
          out["run_id"] = k.run_id;
          out["resumed_from_selection"] = k.resumed_from_selection;
          out["config"] = json::to_value(k.config);
          out["monitor"] = json::to_value(k.monitor);
          out["monitor_count"] = k.monitor_count;
          out["all_displays"] = k.all_displays;
          out["region"] = json::to_value(k.region);
        } else if constexpr (std::is_same_v<K, sr::Display>) {
          out["kind"] = "display";
          out["hdr"] = opt(k.hdr);
          out["refresh_hz"] = opt(k.refresh_hz);
          out["rotation"] = opt(k.rotation);
        } else if constexpr (std::is_same_v<K, sr::Translated>) {
          out["kind"] = "translated";
          out["mode"] = k.mode;
          out["output"] = k.output;
          out["result"] = json::to_value(k.result);
          out["processing_mode"] = opt(k.processing_mode);
        } else if constexpr (std::is_same_v<K, sr::UsageRefreshDue>) {
          out["kind"] = "usage_refresh_due";
        } else {
          out["kind"] = "ended";
          out["end_reason"] = k.end_reason;
        }
      },
      report.kind);
  return out;
}

// Inside the display, a valid capture rectangle.
bool clip_fits(const records::ScreenRect& clip, const records::ScreenRect& display) {
  if (clip.validate()) return false;
  const auto right = [](const records::ScreenRect& r) { return std::int64_t{r.x} + r.width; };
  const auto bottom = [](const records::ScreenRect& r) { return std::int64_t{r.y} + r.height; };
  return clip.x >= display.x && clip.y >= display.y && right(clip) <= right(display) && bottom(clip) <= bottom(display);
}

}  // namespace

std::vector<records::ScreenRect> HookedOcrHost::exclusions() {
  constexpr std::string_view kName = "ocr_host.exclusions";
  return answer_field<answers::Rects>(call(kName, Value::object()), kName, "rects")
      .value_or(std::vector<records::ScreenRect>{});
}

std::vector<ops::OcrMonitor> HookedOcrHost::monitors() {
  constexpr std::string_view kName = "ocr_host.monitors";
  return answer_field<answers::Monitors>(call(kName, Value::object()), kName, "monitors")
      .value_or(std::vector<ops::OcrMonitor>{});
}

std::vector<std::string> HookedOcrHost::user_languages() {
  constexpr std::string_view kName = "ocr_host.user_languages";
  return answer_field<answers::Texts>(call(kName, Value::object()), kName, "languages")
      .value_or(std::vector<std::string>{});
}

std::optional<std::string> HookedOcrHost::their_language() {
  constexpr std::string_view kName = "ocr_host.their_language";
  auto language = answer_field<answers::Text>(call(kName, Value::object()), kName, "language", true);
  if (!language || text::trim_white_space(*language).empty()) return std::nullopt;
  return language;
}

std::optional<std::string> HookedOcrHost::save_app_output_config(const ops::AutoOcrConfig& config,
                                                                 const ops::OcrMonitor& monitor) {
  constexpr std::string_view kName = "ocr_host.save_app_output_config";
  Value args = Value::object();
  args["config"] = json::to_value(config);
  args["monitor"] = json::to_value(monitor);
  return error_field(call(kName, args), kName);
}

std::optional<std::string> HookedOcrHost::prepare_output(const host::OutputPlan& plan) {
  constexpr std::string_view kName = "ocr_host.prepare_output";
  Value args = Value::object();
  args["plan"] = json::to_value(plan);
  return error_field(call(kName, args), kName);
}

host::FrameInterest HookedOcrHost::frame_interest(const std::string& session_id) {
  constexpr std::string_view kName = "ocr_host.frame_interest";
  Value args = Value::object();
  args["session_id"] = session_id;
  auto answer = call(kName, args);
  if (!answer) return {};
  auto read = json::from_value<host::FrameInterest>(answer->value());
  if (!read) {
    log::warn("[FFI] host call {}: wrong shape: {}", kName, read.error().text());
    return {};
  }
  return *read;
}

void HookedOcrHost::session_report(const host::OcrSessionReport& report) { emit(events::kSdkOcrSession, session_payload(report)); }

void HookedOcrHost::frame(host::OcrFrameReport report) {
  auto hooks = host::hooks_registry::current();
  if (!hooks) return;
  // 1. The observation, stamped.
  Value observation = report.observation && report.observation->is_object() ? *report.observation : Value::object();
  observation["at_ms"] = now_ms();
  hooks->emit_event(events::kSdkOcrFrame, observation.dump(-1, ' ', false, Value::error_handler_t::replace));

  // 2. Pixels and lines, only together.
  if (report.pixels && report.lines) {
    Value args = Value::object();
    args["session_id"] = report.session_id;
    args["width"] = report.width;
    args["height"] = report.height;
    args["format"] = "rgb8";
    args["stride"] = std::uint64_t{report.width} * 3;
    if (report.recognized) {
      Value r = Value::object();
      r["engine"] = report.recognized->engine;
      r["model_version"] = report.recognized->model_version;
      r["capture_ms"] = report.recognized->capture_ms;
      r["ocr_ms"] = report.recognized->ocr_ms;
      args["recognized"] = std::move(r);
    } else {
      args["recognized"] = nullptr;
    }
    args["foreground"] = host::ForegroundWindow::to_json(report.foreground);
    Value lines = Value::array();
    for (const auto& line : *report.lines) lines.push_back(json::to_value(line));
    args["lines"] = std::move(lines);
    static_cast<void>(hooks->call("ocr_host.frame", args, *report.pixels));
  }

  // 3. The thumbnail's clip. This platform cuts nothing from the thumbnail: an accepted clip
  // ends the step.
  if (report.thumbnail) {
    constexpr std::string_view kName = "ocr_host.thumbnail_clip";
    Value args = Value::object();
    args["session_id"] = report.session_id;
    args["monitor"] = json::to_value(report.monitor);
    args["foreground"] = host::ForegroundWindow::to_json(report.foreground);
    auto clip = answer_field<answers::Rect>(hooks->call(kName, args), kName, "clip", true);
    if (clip && !clip_fits(*clip, report.monitor))
      log::warn("[FFI] host call {}: the clip is not inside the session's display", kName);
  }
}

void install_ocr_host() { host::ocr_host::install(std::make_shared<HookedOcrHost>()); }

}  // namespace kavrel::capi
