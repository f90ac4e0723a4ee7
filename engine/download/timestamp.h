#pragma once
// The instants of the downloader's records: RFC 3339 in UTC with "Z", the
// fraction of a second left out when zero and otherwise the fewest of 3, 6 or
// 9 digits that hold it; read back from any RFC 3339 offset.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace kavrel::download {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();
std::string format_utc(UtcTime at);
// The reader's message on failure.
std::expected<UtcTime, std::string> parse_utc(std::string_view text);

}  // namespace kavrel::download
