#pragma once
// Texts handed from the engine to C code: every NUL byte inside the text
// becomes U+FFFD (EF BF BD), so a text is never cut short and conversion
// never fails.

#include <string>
#include <string_view>

namespace kavrel::host {

std::string to_c_text(std::string_view text);

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace kavrel::host
