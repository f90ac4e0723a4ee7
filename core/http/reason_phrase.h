#pragma once
// The standard reason phrases of HTTP status codes.

#include <string_view>

namespace kavrel::http {

// "Not Found" for 404; empty for a code without a standard phrase.
std::string_view reason_phrase(int status);

}  // namespace kavrel::http
