#include "client/records/app_enums.h"

#include "core/json/record.h"

using namespace kavrel::client;

template <>
struct kavrel::json::Describe<PackageKind> {
  static constexpr std::string_view name = "PackageKind";
  static constexpr std::array words = {word("fat", PackageKind::Fat), word("slim", PackageKind::Slim)};
};
KAVREL_JSON_DEFINE(PackageKind);

template <>
struct kavrel::json::Describe<UpdateChannel> {
  static constexpr std::string_view name = "UpdateChannel";
  static constexpr std::array words = {word("stable", UpdateChannel::Stable), word("beta", UpdateChannel::Beta)};
};
KAVREL_JSON_DEFINE(UpdateChannel);

template <>
struct kavrel::json::Describe<UtteranceOutcome> {
  using E = UtteranceOutcome;
  static constexpr std::string_view name = "UtteranceOutcome";
  static constexpr std::array words = {word("translated", E::Translated), word("untranslated", E::Untranslated),
                                       word("dropped", E::Dropped), word("filtered", E::Filtered),
                                       word("empty", E::Empty)};
};
KAVREL_JSON_DEFINE(UtteranceOutcome);

template <>
struct kavrel::json::Describe<ChatOcrMode> {
  static constexpr std::string_view name = "ChatOcrMode";
  static constexpr std::array words = {word("screen", ChatOcrMode::Screen), word("chat", ChatOcrMode::Chat)};
};
KAVREL_JSON_DEFINE(ChatOcrMode);

template <>
struct kavrel::json::Describe<OcrOutput> {
  static constexpr std::string_view name = "OcrOutput";
  static constexpr std::array words = {word("popup", OcrOutput::Popup), word("app", OcrOutput::App)};
};
KAVREL_JSON_DEFINE(OcrOutput);

template <>
struct kavrel::json::Describe<CaptureMethod> {
  static constexpr std::string_view name = "CaptureMethod";
  static constexpr std::array words = {word("gdi", CaptureMethod::Gdi),
                                       word("dxgi", CaptureMethod::Dxgi).alias("wgc")};
};
KAVREL_JSON_DEFINE(CaptureMethod);
