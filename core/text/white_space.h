#pragma once
// Unicode white space, the one definition every text rule of the system uses:
// the White_Space property. Bytes that are not well-formed UTF-8 are never
// white space.

#include <string_view>

namespace kavrel::text {

bool is_white_space(char32_t cp) noexcept;

// The text without the white space at both ends.
std::string_view trim_white_space(std::string_view utf8) noexcept;

// True for the empty text and for a text of white space only.
bool is_blank(std::string_view utf8) noexcept;

}  // namespace kavrel::text
