#include "engine/storage/game_id.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kavrel::game {

namespace {

// A letter that is not Latin upper case: an ASCII lower-case letter, or a non-ASCII alphabetic
// character that is not upper case.
bool is_game_id_letter(UChar32 c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_isUAlphabetic(c) && !u_isUUppercase(c);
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
      if (c < 0 || !is_game_id_letter(c)) return "ID must start with a lowercase or non-Latin alphabetic character";
      first = false;
      continue;
    }
    bool ok = c >= 0 && (is_game_id_letter(c) || (c >= '0' && c <= '9') || c == '_');
    if (!ok) {
      std::string shown = c < 0 ? std::string("\xEF\xBF\xBD") : std::string(id.substr(start, i - start));
      return "ID can only contain lowercase/CJK letters, digits, and underscores, found '" + shown + "'";
    }
  }
  return std::nullopt;
}

}  // namespace kavrel::game
