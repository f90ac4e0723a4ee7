/*
 * Hands the clock, the formatting and the parsing of the downloader's instants to the JSON
 * timestamp code, adding only the error text for unreadable input.
 */
#include "engine/download/timestamp.h"

#include "core/json/timestamp.h"

namespace kavrel::download {

UtcTime utc_now() { return json::Timestamp::now().time; }

std::string format_utc(UtcTime at) { return json::format_rfc3339(json::Timestamp{at}); }

std::expected<UtcTime, std::string> parse_utc(std::string_view text) {
  auto parsed = json::parse_rfc3339(text);
  if (!parsed) return std::unexpected("invalid RFC 3339 date-time: " + std::string(text));
  return parsed->time;
}

}  // namespace kavrel::download
