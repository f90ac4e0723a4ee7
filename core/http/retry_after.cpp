/*
 * Turns a Retry-After value into a wait in whole seconds. The parser trims the text, reads an
 * all-digit value as a count, and otherwise tries the three date forms in turn. Each form consumes
 * its own copy of the text from the front through small take helpers and accepts it only if
 * nothing is left over. The fields then pass one shared range check before becoming a UTC time,
 * from which `now` is subtracted. No state is kept, and the caller supplies the clock reading.
 */
#include "core/http/retry_after.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace kavrel::http {

namespace {

using std::chrono::seconds;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads exactly `n` digits (n <= 4) from the front of `s`.
std::optional<int> take_digits(std::string_view& s, std::size_t n) {
  if (s.size() < n) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  // `s` moves only after all `n` digits have matched, so a failed read consumes nothing.
  s.remove_prefix(n);
  return v;
}

// On a mismatch `s` is left untouched, which lets callers try one literal after another.
bool take(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

std::optional<unsigned> take_month(std::string_view& s) {
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (take(s, kMonths[i])) return i + 1;
  return std::nullopt;
}

template <std::size_t N>
bool take_any(std::string_view& s, const std::array<std::string_view, N>& names) {
  return std::any_of(names.begin(), names.end(), [&s](std::string_view n) { return take(s, n); });
}

struct Civil {
  int year = 0;
  unsigned month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// "08:49:37"
bool take_time(std::string_view& s, Civil& c) {
  auto h = take_digits(s, 2);
  if (!h || !take(s, ":")) return false;
  auto m = take_digits(s, 2);
  if (!m || !take(s, ":")) return false;
  auto sec = take_digits(s, 2);
  if (!sec) return false;
  c.hour = *h;
  c.minute = *m;
  c.second = *sec;
  return true;
}

std::optional<std::chrono::sys_seconds> to_time(const Civil& c) {
  // 60 allows a leap second, read as the next second's start.
  if (c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{c.year}, std::chrono::month{c.month},
                                        std::chrono::day{static_cast<unsigned>(c.day)}};
  // Rejects days the month lacks, such as 31 April, 29 February 1995 or day 0.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd} + std::chrono::hours{c.hour} + std::chrono::minutes{c.minute} +
         seconds{c.second};
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::chrono::sys_seconds> imf_fixdate(std::string_view s) {
  Civil c;
  // For "Sunday, 06-Nov-94 ..." this takes "Sun" and then fails on "day", leaving that text to the
  // next form. The weekday is matched as a word only and not compared with the date.
  if (!take_any(s, kDays) || !take(s, ", ")) return std::nullopt;
  auto day = take_digits(s, 2);
  if (!day || !take(s, " ")) return std::nullopt;
  auto month = take_month(s);
  if (!month || !take(s, " ")) return std::nullopt;
  auto year = take_digits(s, 4);
  if (!year || !take(s, " ") || !take_time(s, c) || !take(s, " GMT") || !s.empty()) return std::nullopt;
  c.day = *day;
  c.month = *month;
  c.year = *year;
  return to_time(c);
}

// "Sunday, 06-Nov-94 08:49:37 GMT": a two-digit year more than 50 years ahead
// of `now` is one of the previous century.
std::optional<std::chrono::sys_seconds> rfc850_date(std::string_view s, std::chrono::system_clock::time_point now) {
  Civil c;
  if (!take_any(s, kLongDays) || !take(s, ", ")) return std::nullopt;
  auto day = take_digits(s, 2);
  if (!day || !take(s, "-")) return std::nullopt;
  auto month = take_month(s);
  if (!month || !take(s, "-")) return std::nullopt;
  auto yy = take_digits(s, 2);
  if (!yy || !take(s, " ") || !take_time(s, c) || !take(s, " GMT") || !s.empty()) return std::nullopt;
  const int this_year = static_cast<int>(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(now)}.year());
  // With `now` in 2025, 94 first becomes 2094, which is past 2075 and so drops to 1994; 30 becomes
  // 2030 and stays.
  int year = this_year - this_year % 100 + *yy;
  if (year > this_year + 50) year -= 100;
  c.day = *day;
  c.month = *month;
  c.year = year;
  return to_time(c);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::chrono::sys_seconds> asctime_date(std::string_view s) {
  Civil c;
  if (!take_any(s, kDays) || !take(s, " ")) return std::nullopt;
  auto month = take_month(s);
  if (!month || !take(s, " ")) return std::nullopt;
  std::optional<int> day;
  // A second space after the month means a day padded to two columns: "Nov  6" reads one digit,
  // "Nov 16" reads two.
  if (take(s, " ")) {
    day = take_digits(s, 1);
  } else {
    day = take_digits(s, 2);
  }
  if (!day || !take(s, " ") || !take_time(s, c) || !take(s, " ")) return std::nullopt;
  auto year = take_digits(s, 4);
  if (!year || !s.empty()) return std::nullopt;
  c.day = *day;
  c.month = *month;
  c.year = *year;
  return to_time(c);
}

}  // namespace

std::optional<seconds> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
  const std::string_view v = trim(value);
  // Needed before the digit test, since all_of holds for an empty range and would yield a wait of
  // 0.
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), is_digit)) {
    constexpr auto kMax = std::numeric_limits<seconds::rep>::max();
    seconds::rep n = 0;
    for (const char c : v) {
      const int d = c - '0';
      // Tested before multiplying, because signed overflow is undefined: n * 10 + d fits exactly
      // when n <= (kMax - d) / 10 in integer division.
      if (n > (kMax - d) / 10) return seconds{kMax};
      n = n * 10 + d;
    }
    return seconds{n};
  }
  // A value such as "-5" or "1.5" also gets here and fails all three forms.
  auto date = imf_fixdate(v);
  if (!date) date = rfc850_date(v, now);
  if (!date) date = asctime_date(v);
  if (!date) return std::nullopt;
  // In whole seconds: a far date does not overflow the clock's finer unit.
  const auto left = *date - std::chrono::floor<seconds>(now);
  return std::max(left, seconds{0});
}

std::optional<seconds> asked_wait(const Response& answer, seconds least, seconds most,
                                  std::chrono::system_clock::time_point now) {
  auto field = answer.header("Retry-After");
  if (!field) return std::nullopt;
  auto wait = parse_retry_after(*field, now);
  if (!wait) return std::nullopt;
  // std::clamp needs `least` not greater than `most`; with bounds of 1 s and 60 s, a past date's 0
  // becomes 1 and 3600 becomes 60.
  return std::clamp(*wait, least, most);
}

}  // namespace kavrel::http
