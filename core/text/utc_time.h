#pragma once
// UTC times as RFC 3339 text with the numeric offset "+00:00" and only as
// many fraction digits as the time needs (none, 3, 6 or 9), as the install
// record and crash reports write them.

#include <chrono>
#include <string>

namespace kavrel::text {

std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string rfc3339_utc_now();

}  // namespace kavrel::text
