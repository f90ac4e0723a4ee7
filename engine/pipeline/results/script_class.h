#pragma once
// Script classes of characters and of languages, as the result loop uses them
// to judge whether a recognised text can be in the language it was labelled
// with. Twelve classes with fixed code-point ranges; every other character
// (digits, punctuation, spaces, other scripts) has none.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kavrel::pipeline::results {

enum class Script : std::uint8_t {
  Latin,
  Greek,
  Cyrillic,
  Armenian,
  Hebrew,
  Arabic,
  Devanagari,
  Thai,
  Georgian,
  Kana,
  Hangul,
  Han,
};

// The class of one character: Latin (A-Z, a-z, U+00C0-024F, U+1E00-1EFF),
// Greek (U+0370-03FF), Cyrillic (U+0400-04FF), Armenian (U+0530-058F), Hebrew
// (U+0590-05FF), Arabic (U+0600-06FF, U+0750-077F), Devanagari (U+0900-097F),
// Thai (U+0E00-0E7F), Georgian (U+10A0-10FF), Kana (U+3040-30FF), Hangul
// (U+1100-11FF, U+3160-317F, U+AC00-D7AF), Han (U+3400-4DBF, U+4E00-9FFF,
// U+F900-FAFF); none for anything else.
std::optional<Script> script_of_char(char32_t c) noexcept;

// The classes a language is written in, by the code's primary subtag
// (ASCII-lower-cased, cut before the first '-' or '_'); none for a language
// this table does not know.
std::optional<std::span<const Script>> expected_scripts(std::string_view code) noexcept;

}  // namespace kavrel::pipeline::results
