#include "core/text/white_space.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kavrel::text {

namespace {

// The code point that starts at `i` (advancing `i`), or a negative value for a
// malformed sequence.
UChar32 next_code_point(std::string_view s, std::size_t& i) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  UChar32 c;
  U8_NEXT(p, i, s.size(), c);
  return c;
}

bool is_white(UChar32 c) noexcept { return c >= 0 && is_white_space(static_cast<char32_t>(c)); }

}  // namespace

bool is_white_space(char32_t cp) noexcept {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return cp <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(cp));
}

std::string_view trim_white_space(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the lead byte of the last character (at most three
    // continuation bytes), then decode forward: it must end exactly at `end`.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && U8_IS_TRAIL(p[start])) --start;
    std::size_t next = start;
    const UChar32 c = next_code_point(s.substr(0, end), next);
    if (next != end || !is_white(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    if (!is_white(next_code_point(s, i))) return false;
  }
  return true;
}

}  // namespace kavrel::text
