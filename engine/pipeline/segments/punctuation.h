#pragma once
// The punctuation rules of segment cutting: which characters close a sentence
// or clause (and so stay with the text before them), and how far a run of them
// reaches at the start of a text.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kavrel::pipeline::segment_tracker {

bool is_closing_punctuation(char32_t c) noexcept;

// The characters whose presence at the end of a sentence's left side makes
// the place a sentence end.
bool is_sentence_final(char32_t c) noexcept;

// Skips white space and closing punctuation from the start of `text` and
// answers the byte offset just after the last punctuation character passed (0
// when none). A "." directly followed by an ASCII digit ends the scan before
// that ".", so ".5" gives 0.
std::size_t leading_punctuation_len(std::string_view text) noexcept;

// The next character at or after byte `cursor` that is neither white space nor
// closing punctuation; the cursor moves past it. nullopt at the end of text.
std::optional<char32_t> next_significant_char(std::string_view text, std::size_t& cursor) noexcept;

}  // namespace kavrel::pipeline::segment_tracker
