#include "core/contract/mt_records.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace MR = kavrel::ops::records;

template <>
struct kavrel::json::Describe<MR::TranslateArgs> {
  using T = MR::TranslateArgs;
  static constexpr std::string_view name = "TranslateArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      field("text", &T::text),
      field("source_lang", &T::source_lang).alias("sourceLang").defaulted(std::string_view("auto")),
      field("target_lang", &T::target_lang).alias("targetLang"),
      field("modality", &T::modality).defaulted(kavrel::ops::InputModality::Typed),
      field("ocr_trigger", &T::ocr_trigger),
      field("collection_metadata", &T::collection_metadata)};
};
KAVREL_JSON_DEFINE(MR::TranslateArgs);

template <>
struct kavrel::json::Describe<MR::LanguagePairArgs> {
  using T = MR::LanguagePairArgs;
  static constexpr std::string_view name = "LanguagePairArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("source", &T::source), field("target", &T::target)};
};
KAVREL_JSON_DEFINE(MR::LanguagePairArgs);

template <>
struct kavrel::json::Describe<MR::OfflineStatusArgs> {
  using T = MR::OfflineStatusArgs;
  static constexpr std::string_view name = "OfflineStatusArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("refresh", &T::refresh).defaulted(false)};
};
KAVREL_JSON_DEFINE(MR::OfflineStatusArgs);

template <>
struct kavrel::json::Describe<MR::NoteQuotaArgs> {
  using T = MR::NoteQuotaArgs;
  static constexpr std::string_view name = "NoteQuotaArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("spent", &T::spent), field("reset_in_s", &T::reset_in_s)};
};
KAVREL_JSON_DEFINE(MR::NoteQuotaArgs);

template <>
struct kavrel::json::Describe<MR::QuotaHoldArgs> {
  using T = MR::QuotaHoldArgs;
  static constexpr std::string_view name = "QuotaHoldArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("modalities", &T::modalities)};
};
KAVREL_JSON_DEFINE(MR::QuotaHoldArgs);

template <>
struct kavrel::json::Describe<MR::WebSocketStatus> {
  using T = MR::WebSocketStatus;
  static constexpr std::string_view name = "WebSocketStatus";
  static constexpr auto fields = std::tuple{
      field("status", &T::status), field("enabled", &T::enabled), field("connected", &T::connected),
      field("circuitState", &T::circuit_state)};
};
KAVREL_JSON_DEFINE(MR::WebSocketStatus);

template <>
struct kavrel::json::Describe<MR::OfflineLevel> {
  using E = MR::OfflineLevel;
  static constexpr std::string_view name = "OfflineLevel";
  static constexpr std::array words = {word("full", E::Full), word("transcription_only", E::TranscriptionOnly),
                                       word("none", E::None)};
};
KAVREL_JSON_DEFINE(MR::OfflineLevel);

template <>
struct kavrel::json::Describe<MR::OfflineReason> {
  using E = MR::OfflineReason;
  static constexpr std::string_view name = "OfflineReason";
  static constexpr std::array words = {word("network_unavailable", E::NetworkUnavailable),
                                       word("cloud_error", E::CloudError),
                                       word("circuit_breaker_open", E::CircuitBreakerOpen),
                                       word("user_forced", E::UserForced), word("rate_limited", E::RateLimited)};
};
KAVREL_JSON_DEFINE(MR::OfflineReason);

template <>
struct kavrel::json::Describe<MR::OfflineStatus> {
  using T = MR::OfflineStatus;
  static constexpr std::string_view name = "OfflineStatus";
  static constexpr auto fields = std::tuple{
      field("isOffline", &T::is_offline), field("level", &T::level), field("reason", &T::reason).omit_if_none(),
      field("localMtReady", &T::local_mt_ready), field("asrReady", &T::asr_ready)};
};
KAVREL_JSON_DEFINE(MR::OfflineStatus);

template <>
struct kavrel::json::Describe<MR::AccountConnectReply> {
  using T = MR::AccountConnectReply;
  static constexpr std::string_view name = "AccountConnectReply";
  static constexpr auto fields = std::tuple{field("router", &T::router), field("client", &T::client),
                                            field("connected", &T::connected), field("error", &T::error)};
};
KAVREL_JSON_DEFINE(MR::AccountConnectReply);

template <>
struct kavrel::json::Describe<MR::TranslateReply> {
  using T = MR::TranslateReply;
  static constexpr std::string_view name = "TranslateReply";
  static constexpr auto fields = std::tuple{
      field("translatedText", &T::translated_text), field("detectedLanguage", &T::detected_language),
      field("actualTargetLanguage", &T::actual_target_language), field("latencyMs", &T::latency_ms)};
};
KAVREL_JSON_DEFINE(MR::TranslateReply);

template <>
struct kavrel::json::Describe<MR::CloudHealthReply> {
  using T = MR::CloudHealthReply;
  static constexpr std::string_view name = "CloudHealthReply";
  static constexpr auto fields = std::tuple{field("available", &T::available), field("status", &T::status),
                                            field("message", &T::message), field("error", &T::error)};
};
KAVREL_JSON_DEFINE(MR::CloudHealthReply);
