/*
 * Converts between UTF-8 and code points through the shared text helpers, and classifies
 * characters: letters and digits by ICU properties, scripts without blanks by fixed ranges.
 */
#include "engine/asr/text/chars.h"

#include <unicode/uchar.h>

#include "core/text/utf8.h"

namespace kavrel::asr::text {

std::u32string decode(std::string_view s) { return kavrel::text::scalars_of(s); }

std::string encode(std::u32string_view chars) { return kavrel::text::utf8_of(chars); }

bool is_alnum(char32_t c) noexcept {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Values beyond the last Unicode code point are turned away before ICU is asked.
  if (c > 0x10FFFF) return false;
  const auto u = static_cast<UChar32>(c);
  if (c >= 0xAA && u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  // Catches numbers that are not alphabetic, such as U+00BD, the fraction one half.
  return c >= 0xB2 && u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_no_space_script(char32_t c) noexcept {
  return (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF) ||
         (c >= 0x3000 && c <= 0x303F) || (c >= 0x3040 && c <= 0x312F) || (c >= 0x31F0 && c <= 0x31FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FA1F);
}

}  // namespace kavrel::asr::text
