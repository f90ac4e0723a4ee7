#pragma once
// The Retry-After field of an answer (429, 503): how long the server asks the
// client to wait before it tries again, given as a number of seconds or as an
// HTTP date in any of the three forms a recipient has to accept
// ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994").

#include <chrono>
#include <optional>
#include <string_view>

#include "core/http/response.h"

namespace kavrel::http {

// The wait `value` asks for, counted from `now`; a date already past asks for
// none. None when the value is neither form. A number too large for the
// duration reads as the largest one.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// The wait an answer asks for, raised to `least` and lowered to `most`; none
// when it carries no usable Retry-After.
std::optional<std::chrono::seconds> asked_wait(const Response& answer, std::chrono::seconds least,
                                               std::chrono::seconds most,
                                               std::chrono::system_clock::time_point now);

}  // namespace kavrel::http
