#pragma once
// Texts quoted for messages, logs and debug output.

#include <string>
#include <string_view>

namespace kavrel::text {

// `s` between double quotes: '"' and '\' escaped by a backslash, tab, line feed, carriage return
// and NUL as \t \n \r \0, other control characters (C0, DEL, C1) as \u{hex}; bytes that are not
// UTF-8 show as U+FFFD. api_base "a\"b" -> "api_base \"a\\\"b\"".
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

}  // namespace kavrel::text
