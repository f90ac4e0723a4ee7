#pragma once
// Character-level views of UTF-8 text for the segment rules: lengths in
// characters (Unicode scalar values) and byte offsets of characters. A byte
// that does not start a well-formed sequence counts as one character.

#include <cstddef>
#include <string_view>
#include <vector>

namespace kavrel::pipeline::segment_text {

struct Char {
  std::size_t start = 0;  // byte offset
  std::size_t end = 0;    // byte offset just after it
  char32_t code_point = 0;
};

// The character starting at byte `i` (i < text.size()).
Char char_at(std::string_view text, std::size_t i) noexcept;

std::vector<Char> decode(std::string_view text);

std::size_t char_count(std::string_view text) noexcept;

// Byte offset of character `n` (0-based); the text's size when it has n or
// fewer characters.
std::size_t byte_offset_of_char(std::string_view text, std::size_t n) noexcept;

// White space (the Unicode property) removed at the start, at the end, or both.
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;
std::string_view trim(std::string_view text) noexcept;

}  // namespace kavrel::pipeline::segment_text
