/*
 * Formats time points and Unix seconds as UTC text. Each function breaks whole seconds into
 * calendar fields with gmtime_r, which fills a local struct and so shares nothing between threads.
 * The two timestamp forms add the fraction themselves, because the calendar fields stop at
 * seconds.
 */
#include "core/text/utc_time.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace kavrel::text {

std::string rfc3339_utc(std::chrono::system_clock::time_point now) {
  // Rounds down, also before 1970, so the fraction is never negative: -0.25 s becomes second -1
  // plus 750,000,000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 32> base{};
  std::strftime(base.data(), base.size(), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base.data();
  if (nanos != 0) {
    std::array<char, 16> frac{};
    std::snprintf(frac.data(), frac.size(), "%09lld", static_cast<long long>(nanos));
    std::string digits = frac.data();
    // Shows three, six or nine digits, the fewest that lose nothing: 5 ms is "005000000", cut to
    // "005"; 1,500 ns keeps all nine.
    if (nanos % 1'000'000 == 0)
      digits.resize(3);
    else if (nanos % 1'000 == 0)
      digits.resize(6);
    out += "." + digits;
  }
  return out + "+00:00";
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::string rfc3339_utc_millis(std::chrono::system_clock::time_point t) {
  // The fraction is cut, not rounded: 999.9 ms prints as 999 and never carries into the next
  // second.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::array<char, 96> buf{};
  std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return buf.data();
}

std::string utc_date(std::uint64_t unix_secs) {
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 16> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%d", &tm);
  return buf.data();
}

}  // namespace kavrel::text
