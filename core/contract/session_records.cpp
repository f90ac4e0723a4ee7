#include "core/contract/session_records.h"

#include <nlohmann/json.hpp>

#include "core/json/op_reply.h"
#include "core/json/record.h"

namespace R = kavrel::ops::records;
using kavrel::json::field;
using kavrel::json::word;

template <>
struct kavrel::json::Describe<R::StartArgs> {
  using T = R::StartArgs;
  static constexpr std::string_view name = "StartArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      field("mic_enabled", &T::mic_enabled).defaulted(false),
      field("desktop_enabled", &T::desktop_enabled).defaulted(false),
      field("mic_device_id", &T::mic_device_id),
      field("desktop_device_id", &T::desktop_device_id),
      field("settings", &T::settings).defaulted(),
      field("gaming", &T::gaming).defaulted(false),
      field("game_id", &T::game_id),
      field("transcription_only", &T::transcription_only).defaulted(false),
      field("translation_previews", &T::translation_previews)};
};
KAVREL_JSON_DEFINE(R::StartArgs);

template <>
struct kavrel::json::Describe<R::StopArgs> {
  using T = R::StopArgs;
  static constexpr std::string_view name = "StopArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields =
      std::tuple{field("reason", &T::reason).defaulted("stopped"), field("sign_out", &T::sign_out).defaulted(false)};
};
KAVREL_JSON_DEFINE(R::StopArgs);

template <>
struct kavrel::json::Describe<R::SetLanguagesArgs> {
  using T = R::SetLanguagesArgs;
  static constexpr std::string_view name = "SetLanguagesArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      field("native", &T::native).defaulted(), field("mic", &T::mic_language),
      field("desktop", &T::desktop_language),
      field("settings", &T::settings).defaulted(), field("gaming", &T::gaming).defaulted(false),
      field("game_id", &T::game_id)};
};
KAVREL_JSON_DEFINE(R::SetLanguagesArgs);

template <>
struct kavrel::json::Describe<R::EnabledLanguagesArgs> {
  using T = R::EnabledLanguagesArgs;
  static constexpr std::string_view name = "EnabledLanguagesArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      field("enabled_languages", &T::enabled_languages).defaulted(), field("settings", &T::settings).defaulted(),
      field("gaming", &T::gaming).defaulted(false), field("game_id", &T::game_id)};
};
KAVREL_JSON_DEFINE(R::EnabledLanguagesArgs);

template <>
struct kavrel::json::Describe<R::RecognitionLanguagesArgs> {
  using T = R::RecognitionLanguagesArgs;
  static constexpr std::string_view name = "RecognitionLanguagesArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      field("enabled", &T::enabled).defaulted(false), field("languages", &T::languages).defaulted(),
      field("settings", &T::settings).defaulted(), field("gaming", &T::gaming).defaulted(false),
      field("game_id", &T::game_id)};
};
KAVREL_JSON_DEFINE(R::RecognitionLanguagesArgs);

template <>
struct kavrel::json::Describe<R::ConversationModeArgs> {
  using T = R::ConversationModeArgs;
  static constexpr std::string_view name = "ConversationModeArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields =
      std::tuple{field("enabled", &T::enabled).defaulted(false), field("settings", &T::settings).defaulted()};
};
KAVREL_JSON_DEFINE(R::ConversationModeArgs);

template <>
struct kavrel::json::Describe<R::TranscriptionOnlyArgs> {
  using T = R::TranscriptionOnlyArgs;
  static constexpr std::string_view name = "TranscriptionOnlyArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("enabled", &T::enabled).defaulted(false)};
};
KAVREL_JSON_DEFINE(R::TranscriptionOnlyArgs);

template <>
struct kavrel::json::Describe<R::TranslationPreviewsArgs> {
  using T = R::TranslationPreviewsArgs;
  static constexpr std::string_view name = "TranslationPreviewsArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("enabled", &T::enabled)};
};
KAVREL_JSON_DEFINE(R::TranslationPreviewsArgs);

template <>
struct kavrel::json::Describe<R::ContextFields> {
  using T = R::ContextFields;
  static constexpr std::string_view name = "ContextArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("domain", &T::domain), field("asr_profile", &T::asr_profile)};
};
KAVREL_JSON_DEFINE(R::ContextFields);

template <>
struct kavrel::json::Describe<R::ReevaluateTierArgs> {
  using T = R::ReevaluateTierArgs;
  static constexpr std::string_view name = "ReevaluateTierArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      field("settings", &T::settings).defaulted(), field("reason", &T::reason).defaulted(),
      field("notify", &T::notify).defaulted(true), field("gaming", &T::gaming).defaulted(false),
      field("game_id", &T::game_id)};
};
KAVREL_JSON_DEFINE(R::ReevaluateTierArgs);

template <>
struct kavrel::json::Describe<R::SetGameArgs> {
  using T = R::SetGameArgs;
  static constexpr std::string_view name = "SetGameArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),           field("pid", &T::pid),        field("exe", &T::exe),
      field("display_name", &T::display_name), field("gaming", &T::gaming), field("manual", &T::manual).defaulted(false)};
};
KAVREL_JSON_DEFINE(R::SetGameArgs);

template <>
struct kavrel::json::Describe<R::RecordsChoice> {
  static constexpr std::string_view name = "RecordsChoice";
  static constexpr std::array words = {word("off", R::RecordsChoice::Off), word("public", R::RecordsChoice::Public),
                                       word("diagnostics", R::RecordsChoice::Diagnostics)};
};
KAVREL_JSON_DEFINE(R::RecordsChoice);

template <>
struct kavrel::json::Describe<R::UtteranceAudio> {
  static constexpr std::string_view name = "UtteranceAudio";
  static constexpr std::array words = {word("off", R::UtteranceAudio::Off), word("mic", R::UtteranceAudio::Mic),
                                       word("all", R::UtteranceAudio::All)};
};
KAVREL_JSON_DEFINE(R::UtteranceAudio);

template <>
struct kavrel::json::Describe<R::RecordsArgs> {
  using T = R::RecordsArgs;
  static constexpr std::string_view name = "RecordsArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields =
      std::tuple{field("records", &T::records), field("utterance_audio", &T::utterance_audio),
                 field("utterance_audio_max_ms", &T::utterance_audio_max_ms)};
};
KAVREL_JSON_DEFINE(R::RecordsArgs);

template <>
struct kavrel::json::Describe<R::RecordsReply> {
  using T = R::RecordsReply;
  static constexpr std::string_view name = "RecordsReply";
  static constexpr auto fields =
      std::tuple{field("records", &T::records), field("utterance_audio", &T::utterance_audio),
                 field("utterance_audio_max_ms", &T::utterance_audio_max_ms)};
};
KAVREL_JSON_DEFINE(R::RecordsReply);

template <>
struct kavrel::json::Describe<R::StartReply> {
  using T = R::StartReply;
  static constexpr std::string_view name = "StartReply";
  static constexpr auto fields = std::tuple{field("claimed", &T::claimed)};
};
KAVREL_JSON_DEFINE(R::StartReply);

template <>
struct kavrel::json::Describe<R::StopReply> {
  using T = R::StopReply;
  static constexpr std::string_view name = "StopReply";
  static constexpr auto fields = std::tuple{field("stopped", &T::stopped), field("superseded", &T::superseded)};
};
KAVREL_JSON_DEFINE(R::StopReply);

template <>
struct kavrel::json::Describe<R::SetLanguagesReply> {
  using T = R::SetLanguagesReply;
  static constexpr std::string_view name = "SetLanguagesReply";
  static constexpr auto fields = std::tuple{field("native", &T::native), field("mic", &T::mic_language),
                                            field("desktop", &T::desktop_language),
                                            field("native_recognition", &T::native_recognition)};
};
KAVREL_JSON_DEFINE(R::SetLanguagesReply);

template <>
struct kavrel::json::Describe<R::MultiLanguageInfo> {
  using T = R::MultiLanguageInfo;
  static constexpr std::string_view name = "MultiLanguageInfo";
  static constexpr auto fields =
      std::tuple{field("active", &T::active), field("enabled", &T::enabled), field("languages", &T::languages),
                 field("engine2", &T::engine2), field("max_languages", &T::max_languages).usize()};
};
KAVREL_JSON_DEFINE(R::MultiLanguageInfo);

template <>
struct kavrel::json::Describe<R::ConversationModeReply> {
  using T = R::ConversationModeReply;
  static constexpr std::string_view name = "ConversationModeReply";
  static constexpr auto fields = std::tuple{field("enabled", &T::enabled), field("effective", &T::effective)};
};
KAVREL_JSON_DEFINE(R::ConversationModeReply);

template <>
struct kavrel::json::Describe<R::TranslationPreviewsReply> {
  using T = R::TranslationPreviewsReply;
  static constexpr std::string_view name = "TranslationPreviewsReply";
  static constexpr auto fields = std::tuple{field("enabled", &T::enabled)};
};
KAVREL_JSON_DEFINE(R::TranslationPreviewsReply);

template <>
struct kavrel::json::Describe<R::ContextReply> {
  using T = R::ContextReply;
  static constexpr std::string_view name = "ContextReply";
  static constexpr auto fields = std::tuple{field("domain", &T::domain), field("asr_profile", &T::asr_profile)};
};
KAVREL_JSON_DEFINE(R::ContextReply);

template <>
struct kavrel::json::Describe<R::SetGameReply> {
  using T = R::SetGameReply;
  static constexpr std::string_view name = "SetGameReply";
  static constexpr auto fields = std::tuple{field("domain", &T::domain)};
};
KAVREL_JSON_DEFINE(R::SetGameReply);

namespace kavrel::ops::records {

std::expected<ContextArgs, OpError> read_context_args(const json::Value& args) {
  auto fields = read_args<ContextFields>(args);
  if (!fields) return std::unexpected(std::move(fields.error()));
  ContextArgs out;
  const bool given_object = args.is_object();
  if (given_object && args.contains("domain")) out.domain = std::move(fields->domain);
  if (given_object && args.contains("asr_profile")) out.asr_profile = std::move(fields->asr_profile);
  return out;
}

}  // namespace kavrel::ops::records
