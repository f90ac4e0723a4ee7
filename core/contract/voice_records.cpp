/*
 * Binds the voice argument records to JSON by data alone: each Describe specialisation gives a
 * record's name, a table from key to member and the refusal of unknown keys, and the
 * KAVREL_JSON_DEFINE after it pairs with the KAVREL_JSON_DECLARE in the header. There is no
 * hand-written parsing here, so the key strings in these tables are what callers must send.
 */
#include "core/contract/voice_records.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace VR = kavrel::ops::records;

template <>
struct kavrel::json::Describe<VR::MonitorArgs> {
  using T = VR::MonitorArgs;
  static constexpr std::string_view name = "MonitorArgs";
  static constexpr bool refuse_unknown = true;
  // Nothing in the table marks a key as required or optional. The two entries differ only in their
  // member types: a plain bool against a std::optional that can hold "absent".
  static constexpr auto fields = std::tuple{field("enabled", &T::enabled), field("device", &T::device)};
};
KAVREL_JSON_DEFINE(VR::MonitorArgs);

template <>
struct kavrel::json::Describe<VR::VoiceDeviceArgs> {
  using T = VR::VoiceDeviceArgs;
  static constexpr std::string_view name = "VoiceDeviceArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("device", &T::device)};
};
KAVREL_JSON_DEFINE(VR::VoiceDeviceArgs);

template <>
struct kavrel::json::Describe<VR::VoiceArgs> {
  using T = VR::VoiceArgs;
  static constexpr std::string_view name = "VoiceArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("voice", &T::voice)};
};
KAVREL_JSON_DEFINE(VR::VoiceArgs);

template <>
struct kavrel::json::Describe<VR::ActiveArgs> {
  using T = VR::ActiveArgs;
  static constexpr std::string_view name = "ActiveArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("active", &T::active)};
};
KAVREL_JSON_DEFINE(VR::ActiveArgs);

template <>
struct kavrel::json::Describe<VR::SpeakTestArgs> {
  using T = VR::SpeakTestArgs;
  static constexpr std::string_view name = "SpeakTestArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("text", &T::text), field("lang", &T::lang)};
};
KAVREL_JSON_DEFINE(VR::SpeakTestArgs);
