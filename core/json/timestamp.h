#pragma once
// A UTC date-time read from and written as RFC 3339 text. Any offset is
// accepted on reading and converted to UTC; writing gives the suffix "Z" and
// fractional seconds only when the value has them, with 3, 6 or 9 digits
// (the fewest that hold it exactly): "2026-01-02T03:04:05Z",
// "2026-01-02T03:04:05.120Z".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/io.h"

namespace kavrel::json {

struct Timestamp {
  std::chrono::sys_time<std::chrono::nanoseconds> time{};

  static Timestamp now();
  auto operator<=>(const Timestamp&) const = default;
};

// None when `text` is not an RFC 3339 date-time ("T", "t" or one blank
// between date and time; "Z", "z" or an offset of hours and minutes).
std::optional<Timestamp> parse_rfc3339(std::string_view text);
std::string format_rfc3339(const Timestamp& stamp);

}  // namespace kavrel::json

KAVREL_JSON_DECLARE(kavrel::json::Timestamp);
