#include "client/records/voice_prefs.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

using kavrel::client::VoicePrefs;

template <>
struct kavrel::json::Describe<VoicePrefs> {
  using T = VoicePrefs;
  static constexpr std::string_view name = "VoicePrefs";
  static constexpr auto fields = std::tuple{
      field("enabled", &T::enabled).defaulted(),
      field("monitor", &T::monitor).defaulted(),
      field("device", &T::device),
      field("use_my_voice", &T::use_my_voice).defaulted(),
      field("voice", &T::voice),
      field("passthrough", &T::passthrough).defaulted(),
      field("output_language", &T::output_language),
      field("origin", &T::origin).omit_if_none()};
};
KAVREL_JSON_DEFINE(VoicePrefs);

namespace kavrel::client {

std::string voice_prefs_file_text(const VoicePrefs& prefs) {
  auto compact = json::to_text(prefs);
  if (!compact) return {};
  return nlohmann::ordered_json::parse(*compact).dump(2) + "\n";
}

}  // namespace kavrel::client
