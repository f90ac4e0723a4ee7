#pragma once
// UTC times as RFC 3339 text with the numeric offset "+00:00" and only as
// many fraction digits as the time needs (none, 3, 6 or 9), as the install
// record and crash reports write them.

#include <chrono>
#include <cstdint>
#include <string>

namespace kavrel::text {

std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string rfc3339_utc_now();

// "2025-01-31T08:15:02.123Z": always three fraction digits and "Z".
std::string rfc3339_utc_millis(std::chrono::system_clock::time_point t);
// The UTC calendar date "2025-01-31" of a Unix time in seconds.
std::string utc_date(std::uint64_t unix_secs);

}  // namespace kavrel::text
