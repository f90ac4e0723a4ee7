#include "engine/capi/create_config.h"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/json/record.h"

template <>
struct kavrel::json::Describe<kavrel::capi::OutputSide> {
  using E = kavrel::capi::OutputSide;
  static constexpr std::string_view name = "OutputSide";
  static constexpr std::array words = {word("engine", E::Engine), word("host", E::Host)};
};
KAVREL_JSON_DEFINE(kavrel::capi::OutputSide);

template <>
struct kavrel::json::Describe<kavrel::capi::CreateConfig> {
  using T = kavrel::capi::CreateConfig;
  static constexpr std::string_view name = "CreateConfig";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      field("distribution", &T::distribution),
      field("settings", &T::settings),
      field("persist_audio_mute", &T::persist_audio_mute).defaulted(false),
      field("owned_slots", &T::owned_slots).defaulted(),
      field("desktop_exclude_host", &T::desktop_exclude_host),
      field("dev_recording", &T::dev_recording),
      field("voice_output", &T::voice_output),
      field("frame_source", &T::frame_source),
  };
};
KAVREL_JSON_DEFINE(kavrel::capi::CreateConfig);

namespace kavrel::capi {

namespace {

// A letter that is not Latin upper case: an ASCII lower-case letter, or a non-ASCII alphabetic
// character that is not upper case.
bool is_id_letter(UChar32 c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_isUAlphabetic(c) && !u_isUUppercase(c);
}

bool is_lang_code(std::string_view lang) {
  if (lang.empty() || lang.size() > 16) return false;
  for (char c : lang) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> validate_game_id(std::string_view id) {
  if (id.empty()) return "ID cannot be empty";
  const auto* s = reinterpret_cast<const std::uint8_t*>(id.data());
  const auto length = static_cast<std::int32_t>(id.size());
  std::int32_t i = 0;
  bool first = true;
  while (i < length) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (first) {
      if (c < 0 || !is_id_letter(c)) return "ID must start with a lowercase or non-Latin alphabetic character";
      first = false;
      continue;
    }
    bool ok = c >= 0 && (is_id_letter(c) || (c >= '0' && c <= '9') || c == '_');
    if (!ok) {
      std::string shown = c < 0 ? std::string("\xEF\xBF\xBD") : std::string(id.substr(start, i - start));
      return "ID can only contain lowercase/CJK letters, digits, and underscores, found '" + shown + "'";
    }
  }
  return std::nullopt;
}

std::optional<std::string> parse_owned_slot(const ops::OwnedSlot& slot) {
  if (auto e = validate_game_id(slot.game)) return "game: " + *e;
  const std::string kind(ops::to_word(slot.kind));
  const bool needs_lang = slot.kind == ops::PackSlotKind::Hotword || slot.kind == ops::PackSlotKind::NpcProfile ||
                          slot.kind == ops::PackSlotKind::Rnnlm;
  if (needs_lang && !slot.lang) return "a " + kind + " slot needs `lang`";
  if (!needs_lang && slot.lang) return "a " + kind + " slot has no `lang`";
  if (slot.lang && !is_lang_code(*slot.lang)) return "lang `" + *slot.lang + "` is not a language code";
  return std::nullopt;
}

}  // namespace kavrel::capi
