#include "client/records/auto_ocr.h"

#include "core/json/record.h"

using namespace kavrel::client;

template <>
struct kavrel::json::Describe<HostDisplay> {
  using T = HostDisplay;
  static constexpr std::string_view name = "HostDisplay";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      field("index", &T::index),
      field("count", &T::count),
      field("all_displays", &T::all_displays).defaulted(false),
      field("bounds", &T::bounds),
      field("refresh_hz", &T::refresh_hz),
      field("rotation", &T::rotation),
      field("scale_factor", &T::scale_factor).defaulted(1.0),
  };
};
KAVREL_JSON_DEFINE(HostDisplay);

template <>
struct kavrel::json::Describe<AutoOcrConfig> {
  using T = AutoOcrConfig;
  static constexpr std::string_view name = "AutoOcrConfig";
  static constexpr auto fields = std::tuple{
      field("monitorIndex", &T::monitor_index),
      field("region", &T::region),
      field("intervalMs", &T::interval_ms),
      field("targetLanguage", &T::target_language),
      field("translate", &T::translate),
      field("candidateLanguages", &T::candidate_languages).defaulted(),
      field("minConfidence", &T::min_confidence).defaulted(0.85f),
      field("mode", &T::mode).defaulted(ChatOcrMode::Screen),
      field("output", &T::output).defaulted(OcrOutput::Popup),
      field("captureBackend", &T::capture_backend).defaulted(CaptureMethod::Gdi),
      field("translateNativeText", &T::translate_native_text).defaulted(true),
      field("display", &T::display),
  };
};
KAVREL_JSON_DEFINE(AutoOcrConfig);

template <>
struct kavrel::json::Describe<OcrMonitor> {
  using T = OcrMonitor;
  static constexpr std::string_view name = "OcrMonitor";
  static constexpr auto fields = std::tuple{
      field("index", &T::index).defaulted(std::uint64_t{0}),
      field("name", &T::name),
      field("bounds", &T::bounds),
      field("scaleFactor", &T::scale_factor),
  };
};
KAVREL_JSON_DEFINE(OcrMonitor);

template <>
struct kavrel::json::Describe<ChatOcrSettings> {
  using T = ChatOcrSettings;
  static constexpr std::string_view name = "ChatOcrSettings";
  static constexpr auto fields = std::tuple{
      field("config", &T::config),
      field("monitor", &T::monitor),
  };
};
KAVREL_JSON_DEFINE(ChatOcrSettings);
