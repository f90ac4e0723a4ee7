#pragma once
// Where to cut a recognised text that has grown too long for one segment:
// after the last clause mark within the limit, else (for languages written
// with spaces) before the last white space, else at the limit itself.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kavrel::asr::stream::text_break {

// True for "zh", "ja", "th", "km", "lo", "my" and "yue", compared exactly (no
// case folding, no region suffix).
bool is_unspaced_language(std::string_view code) noexcept;

// Byte offset at which to cut `text` so that the head holds at most
// `max_chars` characters; absent when the text is shorter than that or no cut
// is possible. Ill-formed UTF-8 bytes count as one character each.
std::optional<std::size_t> find_break(std::string_view text, std::size_t max_chars,
                                      std::optional<std::string_view> language);

}  // namespace kavrel::asr::stream::text_break
