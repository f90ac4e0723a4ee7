/*
 * Gives the screen-OCR records and enums their JSON form. Record tables list key and member pairs,
 * enum tables list word and enumerator pairs, and nested records such as HostDisplay inside
 * AutoOcrConfig follow their own table. Markers on a field adjust it: defaulted supplies a value
 * for a missing key, and omit_if_none drops an empty optional that would otherwise be written as
 * null. The to_json functions pass a record to json::to_value, so a change to a table changes
 * their output too. Key style varies by record, camelCase in some and snake_case in others, and
 * has to be kept as it stands.
 */
#include "core/contract/auto_ocr.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace kj = kavrel::json;
namespace ko = kavrel::ops;

template <>
struct kj::Describe<ko::ScreenPoint> {
  using T = ko::ScreenPoint;
  static constexpr std::string_view name = "ScreenPoint";
  // The order matters for the array form: [3, 7] reads as x = 3, y = 7.
  static constexpr auto fields = std::tuple{field("x", &T::x), field("y", &T::y)};
};
KAVREL_JSON_DEFINE(ko::ScreenPoint);

template <>
struct kj::Describe<ko::HostWindow> {
  using T = ko::HostWindow;
  static constexpr std::string_view name = "HostWindow";
  static constexpr auto fields = std::tuple{field("mode", &T::mode), field("client", &T::client)};
};
KAVREL_JSON_DEFINE(ko::HostWindow);

template <>
struct kj::Describe<ko::HostDisplay> {
  using T = ko::HostDisplay;
  static constexpr std::string_view name = "HostDisplay";
  static constexpr bool refuse_unknown = true;
  // The array form takes its seven elements in this order, so moving a field changes its meaning
  // there. usize() marks the std::size_t index; std::size_t and std::uint64_t can be the same
  // type, so the type alone could not tell them apart.
  static constexpr auto fields = std::tuple{
      field("index", &T::index).usize(),
      field("count", &T::count),
      field("all_displays", &T::all_displays).defaulted(false),
      field("bounds", &T::bounds),
      field("refresh_hz", &T::refresh_hz),
      field("rotation", &T::rotation),
      field("scale_factor", &T::scale_factor).defaulted(1.0),
  };
};
KAVREL_JSON_DEFINE(ko::HostDisplay);

template <>
struct kj::Describe<ko::OcrMonitor> {
  using T = ko::OcrMonitor;
  static constexpr std::string_view name = "OcrMonitor";
  // Only "index" has a fallback. "scaleFactor" is required here and camelCase, whereas HostDisplay
  // spells it "scale_factor" and falls back to 1.0.
  static constexpr auto fields = std::tuple{
      field("index", &T::index).usize().defaulted(std::size_t{0}),
      field("name", &T::name),
      field("bounds", &T::bounds),
      field("scaleFactor", &T::scale_factor),
  };
};
KAVREL_JSON_DEFINE(ko::OcrMonitor);

template <>
struct kj::Describe<ko::ScreenPreview> {
  using T = ko::ScreenPreview;
  static constexpr std::string_view name = "ScreenPreview";
  static constexpr auto fields =
      std::tuple{field("monitorIndex", &T::monitor_index).usize(), field("dataUrl", &T::data_url)};
};
KAVREL_JSON_DEFINE(ko::ScreenPreview);

template <>
struct kj::Describe<ko::AutoOcrConfig> {
  using T = ko::AutoOcrConfig;
  static constexpr std::string_view name = "AutoOcrConfig";
  // Four keys are required: monitorIndex, intervalMs, targetLanguage and translate. "region" and
  // "display" may be absent or null, and the other six have fallbacks. Those repeat the member
  // initializers in the header, so change both places together; otherwise a configuration built in
  // code and one read without the key would disagree. "display" keeps the stricter rule of
  // HostDisplay: an unknown key inside it is refused, while one at this level is skipped.
  static constexpr auto fields = std::tuple{
      field("monitorIndex", &T::monitor_index).usize(),
      field("region", &T::region),
      field("intervalMs", &T::interval_ms),
      field("targetLanguage", &T::target_language),
      field("translate", &T::translate),
      field("candidateLanguages", &T::candidate_languages).defaulted(),
      field("minConfidence", &T::min_confidence).defaulted(0.85f),
      field("mode", &T::mode).defaulted(ko::AutoOcrMode::Screen),
      field("output", &T::output).defaulted(ko::AutoOcrOutput::Popup),
      field("captureBackend", &T::capture_backend).defaulted(ko::CaptureBackend::X11),
      field("translateNativeText", &T::translate_native_text).defaulted(true),
      field("display", &T::display),
  };
};
KAVREL_JSON_DEFINE(ko::AutoOcrConfig);

template <>
struct kj::Describe<ko::ForegroundWindow> {
  using T = ko::ForegroundWindow;
  static constexpr std::string_view name = "ForegroundWindow";
  // Listed in key order, which is not the order of the struct's members. "game_id" is the one key
  // that may be missing.
  static constexpr auto fields = std::tuple{field("client", &T::client), field("exe_name", &T::exe_name),
                                            field("game_id", &T::game_id), field("mode", &T::mode)};
};
KAVREL_JSON_DEFINE(ko::ForegroundWindow);

// Lets a caller store the result under a key directly, whether or not there is a window.
kavrel::json::Value ko::ForegroundWindow::to_json(const std::optional<ForegroundWindow>& window) {
  // nullptr becomes a JSON null. The test must come first, because dereferencing an empty optional
  // is undefined.
  if (!window) return nullptr;
  return kj::to_value(*window);
}

template <>
struct kj::Describe<ko::OutputPlan> {
  using T = ko::OutputPlan;
  static constexpr std::string_view name = "OutputPlan";
  // No field is optional or defaulted, so a plan that lacks "continue_run", for example, is
  // refused rather than read as false.
  static constexpr auto fields = std::tuple{field("output", &T::output), field("monitor", &T::monitor),
                                            field("area", &T::area), field("suppress_overlay", &T::suppress_overlay),
                                            field("continue_run", &T::continue_run)};
};
KAVREL_JSON_DEFINE(ko::OutputPlan);

template <>
struct kj::Describe<ko::PresetWindow> {
  using T = ko::PresetWindow;
  static constexpr std::string_view name = "PresetWindow";
  static constexpr bool refuse_unknown = true;
  // Only "monitor_bounds" may be empty. The four-element array form follows this order, with the
  // rectangle before the mode.
  static constexpr auto fields = std::tuple{
      field("monitor_index", &T::monitor_index).usize(),
      field("rect", &T::rect),
      field("mode", &T::mode),
      field("monitor_bounds", &T::monitor_bounds),
  };
};
KAVREL_JSON_DEFINE(ko::PresetWindow);

template <>
struct kj::Describe<ko::FrameFormat> {
  using E = ko::FrameFormat;
  static constexpr std::string_view name = "FrameFormat";
  // The words are what travels in JSON; an enumerator can be renamed without effect on it, a word
  // cannot.
  static constexpr std::array words = {word("bgra8", E::Bgra8), word("rgb8", E::Rgb8)};
};
KAVREL_JSON_DEFINE(ko::FrameFormat);

template <>
struct kj::Describe<ko::HostFrameStatus> {
  using E = ko::HostFrameStatus;
  static constexpr std::string_view name = "HostFrameStatus";
  // "unchanged" is the answer that CaptureRequest allows with unchanged_ok. A new status needs its
  // own entry here to have a word.
  static constexpr std::array words = {word("ok", E::Ok),
                                       word("unchanged", E::Unchanged),
                                       word("occluded", E::Occluded),
                                       word("unavailable", E::Unavailable),
                                       word("no_frame", E::NoFrame),
                                       word("gone", E::Gone)};
};
KAVREL_JSON_DEFINE(ko::HostFrameStatus);

template <>
struct kj::Describe<ko::CapturePurpose> {
  using E = ko::CapturePurpose;
  static constexpr std::string_view name = "CapturePurpose";
  static constexpr std::array words = {word("loop", E::Loop), word("full_detect", E::FullDetect),
                                       word("selection_text", E::SelectionText)};
};
KAVREL_JSON_DEFINE(ko::CapturePurpose);

template <>
struct kj::Describe<ko::CaptureMargin> {
  using T = ko::CaptureMargin;
  static constexpr std::string_view name = "CaptureMargin";
  // Both members are unsigned, so a margin cannot be negative.
  static constexpr auto fields = std::tuple{field("x", &T::x), field("y", &T::y)};
};
KAVREL_JSON_DEFINE(ko::CaptureMargin);

template <>
struct kj::Describe<ko::CaptureRequest> {
  using T = ko::CaptureRequest;
  static constexpr std::string_view name = "CaptureRequest";
  // The two optional ids differ when empty: "session_id" is written as null, "selection_id"
  // disappears. A request with neither has eight keys, one with a selection has nine. Code that
  // reads the value must therefore check that "selection_id" exists.
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),
      field("seq", &T::seq),
      field("source", &T::source),
      field("area", &T::area),
      field("margin", &T::margin),
      field("formats", &T::formats),
      field("purpose", &T::purpose),
      field("unchanged_ok", &T::unchanged_ok),
      field("selection_id", &T::selection_id).omit_if_none(),
  };
};
KAVREL_JSON_DEFINE(ko::CaptureRequest);

template <>
struct kj::Describe<ko::OcrSample> {
  using T = ko::OcrSample;
  static constexpr std::string_view name = "OcrSample";
  // "session_id" is a plain string here, so unlike in CaptureRequest a sample cannot go without
  // one.
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id), field("seq", &T::seq),
                                            field("lines", &T::lines)};
};
KAVREL_JSON_DEFINE(ko::OcrSample);

namespace kavrel::ops {

// Defined below the tables because C++ wants a specialization declared before any use that would
// instantiate it.
json::Value CaptureRequest::to_json() const { return json::to_value(*this); }
json::Value OcrSample::to_json() const { return json::to_value(*this); }

}  // namespace kavrel::ops
