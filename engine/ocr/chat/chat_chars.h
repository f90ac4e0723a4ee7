#pragma once
// Character-level helpers of the chat-line layer: text as lists of Unicode
// scalar values, the normal forms and case mapping they are compared in, and
// the character classes and digit rule the line matchers share.
//
// Bytes that are not well-formed UTF-8 read as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::ocr::chat_chars {

using Chars = std::u32string;
using CharsView = std::u32string_view;

Chars to_chars(std::string_view utf8);
std::string to_utf8(CharsView chars);

Chars nfd(CharsView chars);
Chars nfkc(CharsView chars);
std::string nfkc(std::string_view utf8);

// Full lower-case mapping, one character at a time (a character may become several).
void append_lower(Chars& out, char32_t c);

bool is_white(char32_t c);
bool is_ascii_letter(char32_t c);
bool is_ascii_digit(char32_t c);
bool has_alphabetic(char32_t c);  // the Unicode property Alphabetic
bool has_numeric(char32_t c);     // any Unicode numeric type
// What line tracking and deltas compare: ASCII letters and digits, and the letters and
// numbers beyond ASCII.
bool is_letter_or_digit(char32_t c);

// Hangul syllables count twice: they carry about as much as two Latin letters.
std::size_t weighted_length(CharsView chars);

// The digit rule: two texts compare only when their ASCII digits, in order, are the same.
bool digits_agree(CharsView a, CharsView b);

// A text's lines: split at line feeds, a carriage return before a line feed removed, no
// empty line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

// The words of a text (split at white space) joined by single spaces.
std::string collapse_white(std::string_view text);

CharsView trim_white(CharsView chars);

}  // namespace kavrel::ocr::chat_chars
