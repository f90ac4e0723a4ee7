/*
 * Supplies the JSON description of the keep rule, copies of the voice-chat table and the text form
 * of a driver installation outcome. The three parts are independent of each other. The table is
 * built on first use and then copied for each call, while the text form is computed from its
 * arguments alone.
 */
#include "engine/audio/devices/setup_records.h"

#include <fmt/format.h>

#include "core/contract/audio_records.h"
#include "core/json/record.h"

template <>
struct kavrel::json::Describe<kavrel::audio::devices::KeepRule> {
  using T = kavrel::audio::devices::KeepRule;
  static constexpr std::string_view name = "KeepRule";
  // The order here is the order of values in the array form, so moving a line changes what stored
  // arrays mean. The defaults repeat the member initialisers of KeepRule; if they drift apart, an
  // object read with missing keys differs from a default-built one.
  static constexpr auto fields = std::tuple{
      field("cutoff_hz_max", &T::cutoff_hz_max).defaulted(6000.0f),
      field("crest_db_min", &T::crest_db_min).defaulted(18.0f),
      field("mod_depth_min", &T::mod_depth_min).defaulted(0.8f),
      field("votes_required", &T::votes_required).defaulted(std::uint8_t{2}),
  };
};
KAVREL_JSON_DEFINE(kavrel::audio::devices::KeepRule);

namespace kavrel::audio::devices {

namespace setup_check {

std::unique_ptr<VoiceChatTable> voice_chat_table() {
  static const VoiceChatTable table = [] {
    VoiceChatTable t;
    t.executables = ops::records::default_voice_chat_apps();
    // Filled from the vector, so it must follow the line above.
    t.executable_set = {t.executables.begin(), t.executables.end()};
    t.ignored_patterns = {"kavrel*", "msedgewebview2.exe"};
    return t;
  }();
  return std::make_unique<VoiceChatTable>(table);
}

}  // namespace setup_check

namespace {

// Works byte by byte and escapes just these five characters; other bytes, UTF-8 sequences
// included, pass through unchanged. The text a"b comes out as "a\"b".
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string debug_form(const DriverInstallOutcome& outcome, bool pretty) {
  using O = DriverInstallOutcome;
  // The lambda names std::string as its return type because its branches yield both literals and
  // built strings.
  return std::visit(
      [pretty](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, O::Refused>) {
          return pretty ? "Refused(\n    " + debug_quoted(v.text) + ",\n)" : "Refused(" + debug_quoted(v.text) + ")";
        } else if constexpr (std::is_same_v<V, O::Failed>) {
          return pretty ? fmt::format("Failed {{\n    code: {},\n    detail: {},\n}}", v.code, debug_quoted(v.detail))
                        : fmt::format("Failed {{ code: {}, detail: {} }}", v.code, debug_quoted(v.detail));
        } else if constexpr (std::is_same_v<V, O::Installed>) {
          return "Installed";
        } else if constexpr (std::is_same_v<V, O::Uninstalled>) {
          return "Uninstalled";
        } else if constexpr (std::is_same_v<V, O::AlreadyInstalled>) {
          return "AlreadyInstalled";
        } else if constexpr (std::is_same_v<V, O::Cancelled>) {
          return "Cancelled";
        } else {
          // Reached by HelperMissing, but a new alternative without its own branch would also
          // print this name.
          return "HelperMissing";
        }
      },
      outcome.value);
}

}  // namespace kavrel::audio::devices
