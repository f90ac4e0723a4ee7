#pragma once
// Character classes and decoding shared by the recognition engine's text rules.

#include <string>
#include <string_view>

namespace kavrel::asr::text {

// The text as Unicode scalar values; a byte that does not start a well-formed
// UTF-8 sequence becomes U+FFFD.
std::u32string decode(std::string_view utf8);

// The UTF-8 encoding of the scalar values.
std::string encode(std::u32string_view chars);

// Letters and digits as the transcript rules see them: ASCII letters and
// digits; beyond ASCII, alphabetic characters from U+00AA on and numeric
// characters from U+00B2 on.
bool is_alnum(char32_t c) noexcept;

// Characters of scripts written without blanks between words (Thai, Lao,
// Myanmar, Khmer, CJK punctuation, kana, bopomofo, ideographs, full-width
// forms).
bool is_no_space_script(char32_t c) noexcept;

}  // namespace kavrel::asr::text
