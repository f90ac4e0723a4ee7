/*
 * Binds the speech-synthesis argument and reply records to their JSON keys, and builds the list of
 * voices on offer. Argument tables set refuse_unknown and reply tables do not. For the voice list,
 * voice_list decides the entries and their order, then serialize_voice_list turns them into the
 * reply array.
 */
#include "core/contract/tts_records.h"

#include <nlohmann/json.hpp>

#include "core/json/op_reply.h"
#include "core/json/record.h"

namespace TR = kavrel::ops::records;

template <>
struct kavrel::json::Describe<TR::CheckVoiceArgs> {
  using T = TR::CheckVoiceArgs;
  static constexpr std::string_view name = "CheckVoiceArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("path", &T::path)};
};
KAVREL_JSON_DEFINE(TR::CheckVoiceArgs);

template <>
struct kavrel::json::Describe<TR::SpeakSessionArgs> {
  using T = TR::SpeakSessionArgs;
  static constexpr std::string_view name = "SpeakSessionArgs";
  static constexpr bool refuse_unknown = true;
  // The optional entries carry no default here, so the handler can still tell a key left out from
  // one given.
  static constexpr auto fields =
      std::tuple{field("enabled", &T::enabled), field("stream", &T::stream), field("language", &T::language),
                 field("voice", &T::voice),     field("speed", &T::speed),   field("presynth", &T::presynth)};
};
KAVREL_JSON_DEFINE(TR::SpeakSessionArgs);

template <>
struct kavrel::json::Describe<TR::CancelArgs> {
  using T = TR::CancelArgs;
  static constexpr std::string_view name = "CancelArgs";
  // This matters most here: a misspelt "id" that was skipped would read as no id, which means
  // cancel everything in flight.
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("id", &T::id)};
};
KAVREL_JSON_DEFINE(TR::CancelArgs);

template <>
struct kavrel::json::Describe<TR::ResidencyArgs> {
  using T = TR::ResidencyArgs;
  static constexpr std::string_view name = "ResidencyArgs";
  static constexpr bool refuse_unknown = true;
  // "mode" has no default in the table, so it must be given even though the member starts as
  // OnDemand.
  static constexpr auto fields =
      std::tuple{field("mode", &T::mode), field("prewarm_on_speech", &T::prewarm_on_speech)};
};
KAVREL_JSON_DEFINE(TR::ResidencyArgs);

template <>
struct kavrel::json::Describe<TR::PresynthArgs> {
  using T = TR::PresynthArgs;
  static constexpr std::string_view name = "PresynthArgs";
  static constexpr bool refuse_unknown = true;
  // The default for "speed" repeats the member's initialiser; change both together, or a record
  // read from JSON and one built in code will differ.
  static constexpr auto fields = std::tuple{field("text", &T::text), field("lang", &T::lang),
                                            field("voice", &T::voice), field("speed", &T::speed).defaulted(1.0F)};
};
KAVREL_JSON_DEFINE(TR::PresynthArgs);

template <>
struct kavrel::json::Describe<TR::SynthesizeArgs> {
  using T = TR::SynthesizeArgs;
  static constexpr std::string_view name = "SynthesizeArgs";
  static constexpr bool refuse_unknown = true;
  // "voice" is optional and takes null, while the defaulted keys may be left out but refuse null:
  // {"speed": null} fails, no "speed" gives 1.0.
  static constexpr auto fields =
      std::tuple{field("id", &T::id),
                 field("text", &T::text),
                 field("lang", &T::lang),
                 field("voice", &T::voice),
                 field("speed", &T::speed).defaulted(1.0F),
                 field("split", &T::split).defaulted(true),
                 field("priority", &T::priority).defaulted(kavrel::ops::SynthPriority::Normal)};
};
KAVREL_JSON_DEFINE(TR::SynthesizeArgs);

template <>
struct kavrel::json::Describe<TR::SpeakSessionReply> {
  using T = TR::SpeakSessionReply;
  static constexpr std::string_view name = "SpeakSessionReply";
  static constexpr auto fields =
      std::tuple{field("enabled", &T::enabled), field("stream", &T::stream), field("language", &T::language),
                 field("voice", &T::voice),     field("speed", &T::speed),   field("presynth", &T::presynth)};
};
KAVREL_JSON_DEFINE(TR::SpeakSessionReply);

template <>
struct kavrel::json::Describe<TR::VoiceEntry> {
  using T = TR::VoiceEntry;
  static constexpr std::string_view name = "VoiceEntry";
  static constexpr auto fields =
      std::tuple{field("voice", &T::voice), field("label", &T::label), field("ready", &T::ready)};
};
KAVREL_JSON_DEFINE(TR::VoiceEntry);

namespace kavrel::ops::records {

VoiceListReply voice_list(std::span<const std::string> presets, std::optional<bool> learned_ready) {
  VoiceListReply out;
  for (const auto& name : presets) out.push_back({PresetVoice{name}, name, true});
  // The test runs before the learned voice is added, so a learned voice alone does not displace
  // the default. With no presets and learned_ready false, the list is "serena" ready, then
  // "my_voice" not ready.
  if (out.empty()) out.push_back({default_voice_source(), "serena", true});
  // The condition tests whether a value is present, not whether it is true; an unready learned
  // voice is still listed.
  if (learned_ready) out.push_back({LearnedVoice{kLearnedVoiceName}, kLearnedVoiceName, *learned_ready});
  return out;
}

std::expected<json::Value, OpError> serialize_voice_list(const VoiceListReply& list) {
  json::Value out = json::Value::array();
  for (const auto& entry : list) out.push_back(json::to_value(entry));
  return reply(std::move(out));
}

}  // namespace kavrel::ops::records
