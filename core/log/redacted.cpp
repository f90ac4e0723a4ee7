/*
 * Counts the characters of a text without keeping any of it. The constructor steps through the
 * bytes by the length of each valid UTF-8 sequence, or by one byte where there is none.
 */
#include "core/log/redacted.h"

namespace kavrel::log {
namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // These bounds apply to the second byte only; later bytes need just the 10xxxxxx form. E2 82 AC
  // gives 3, while E0 80 80 gives 0 because 80 is below A0.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Checked before the later bytes are read, so a sequence cut off at the end gives 0.
  if (i + len > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

}  // namespace

Redacted::Redacted(std::string_view text) noexcept : chars_(0) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = sequence_length(text, i);
    i += len == 0 ? 1 : len;
    ++chars_;
  }
}

}  // namespace kavrel::log
