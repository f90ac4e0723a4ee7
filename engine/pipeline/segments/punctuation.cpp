/*
 * Sorts characters into closing punctuation and sentence enders and uses those tests to scan text,
 * so that a cut can leave a sentence's marks with the text before it. The sentence enders are a
 * subset of the closing set. The scans decode one character at a time, and their offsets are in
 * bytes.
 */
#include "engine/pipeline/segments/punctuation.h"

#include "core/text/white_space.h"
#include "engine/pipeline/segments/text_chars.h"

namespace kavrel::pipeline::segment_tracker {

bool is_closing_punctuation(char32_t c) noexcept {
  switch (c) {
    case U'!': case U')': case U',': case U'.': case U':': case U';': case U'?': case U']': case 0x00BB:
    case 0x0589: case 0x060C: case 0x061B: case 0x061F: case 0x0964: case 0x0965:
    case 0x2019: case 0x201D: case 0x2025: case 0x2026: case 0x203A: case 0x22EF:
    case 0x3001: case 0x3002: case 0x3009: case 0x300B: case 0x300D: case 0x300F: case 0x3011: case 0x3015:
    case 0x3017:
    case 0xFF01: case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F: case 0xFF3D:
      return true;
    default:
      return (c >= 0x055B && c <= 0x055E) || (c >= 0x1362 && c <= 0x1364);
  }
}

bool is_sentence_final(char32_t c) noexcept {
  switch (c) {
    case U'!': case U'.': case U'?': case 0x055E: case 0x0589: case 0x061F: case 0x0964: case 0x0965:
    case 0x1362: case 0x3002: case 0xFF01: case 0xFF1F:
      return true;
    default:
      return false;
  }
}

std::size_t leading_punctuation_len(std::string_view text) noexcept {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const segment_text::Char c = segment_text::char_at(text, i);
    if (c.code_point == U'.' && c.end < text.size() && text[c.end] >= '0' && text[c.end] <= '9') break;
    if (is_closing_punctuation(c.code_point)) {
      // Moves on punctuation but not on white space, so spaces after the last mark stay out of the
      // answer: " , a" gives 2.
      end = c.end;
    } else if (!text::is_white_space(c.code_point)) {
      break;
    }
    i = c.end;
  }
  return end;
}

std::optional<char32_t> next_significant_char(std::string_view text, std::size_t& cursor) noexcept {
  while (cursor < text.size()) {
    const segment_text::Char c = segment_text::char_at(text, cursor);
    // Moves before the test, so skipped characters are passed too and the cursor stands at the end
    // of the text when nullopt is answered.
    cursor = c.end;
    if (!text::is_white_space(c.code_point) && !is_closing_punctuation(c.code_point)) return c.code_point;
  }
  return std::nullopt;
}

}  // namespace kavrel::pipeline::segment_tracker
