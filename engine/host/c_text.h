#pragma once
// Texts handed from the engine to C code: every NUL byte inside the text
// becomes U+FFFD (EF BF BD), so a text is never cut short and conversion
// never fails.

#include <string>
#include <string_view>

namespace kavrel::host {

std::string to_c_text(std::string_view text);

}  // namespace kavrel::host
