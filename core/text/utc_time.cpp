#include "core/text/utc_time.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace kavrel::text {

std::string rfc3339_utc(std::chrono::system_clock::time_point now) {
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
    if (nanos % 1'000'000 == 0)
      digits.resize(3);
    else if (nanos % 1'000 == 0)
      digits.resize(6);
    out += "." + digits;
  }
  return out + "+00:00";
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace kavrel::text
