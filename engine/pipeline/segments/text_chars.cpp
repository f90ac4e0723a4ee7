/*
 * Walks UTF-8 text one character at a time. Decoding, counting, offset lookup and the start trim
 * step by the `end` that char_at reports, so they agree on where characters begin.
 */
#include "engine/pipeline/segments/text_chars.h"

#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::pipeline::segment_text {

Char char_at(std::string_view text, std::size_t i) noexcept {
  const auto decoded = text::decode_utf8_at(text, i);
  // A malformed byte still moves the scan on by one: "a", 0xFF, "b" counts as three characters.
  if (!decoded) return Char{i, i + 1, U'\uFFFD'};
  return Char{i, i + decoded->length, decoded->code_point};
}

std::vector<Char> decode(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    out.push_back(char_at(text, i));
    i = out.back().end;
  }
  return out;
}

std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i = char_at(text, i).end) ++n;
  return n;
}

std::size_t byte_offset_of_char(std::string_view text, std::size_t n) noexcept {
  std::size_t i = 0;
  // In "aéb", n = 2 answers byte 3, because é takes two bytes.
  for (std::size_t k = 0; k < n && i < text.size(); ++k) i = char_at(text, i).end;
  return i;
}

std::string_view trim_start(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const Char c = char_at(text, i);
    if (!text::is_white_space(c.code_point)) break;
    i = c.end;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) noexcept {
  const std::string_view both = text::trim_white_space(text);
  // Blank text leaves before the pointer subtraction, which needs `both` to point into `text`.
  if (both.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(both.data() - text.data()) + both.size());
}

std::string_view trim(std::string_view text) noexcept { return text::trim_white_space(text); }

}  // namespace kavrel::pipeline::segment_text
