#pragma once
// Account details as they may appear in logs.

#include <string>
#include <string_view>

namespace kavrel::privacy {

// "a***@example.com" for "alice@example.com": the first character (a whole
// UTF-8 character), "***@", then everything after the first "@" unchanged.
// "***" when there is no "@" or nothing before or after it.
std::string mask_email(std::string_view email);

}  // namespace kavrel::privacy
