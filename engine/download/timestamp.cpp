#include "engine/download/timestamp.h"

#include <charconv>
#include <cstdio>

namespace kavrel::download {

using namespace std::chrono;

UtcTime utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_utc(UtcTime at) {
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const auto in_day = at - day;
  const auto secs = floor<seconds>(in_day);
  const hh_mm_ss<seconds> hms{secs};
  const auto nanos = (in_day - secs).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    if (nanos % 1000000 == 0) {
      f.resize(3);
    } else if (nanos % 1000 == 0) {
      f.resize(6);
    }
    out += "." + f;
  }
  return out + "Z";
}

std::expected<UtcTime, std::string> parse_utc(std::string_view t) {
  auto bad = [&] { return std::unexpected("invalid RFC 3339 date-time: " + std::string(t)); };
  auto num = [&](std::size_t at, std::size_t len, int& out) {
    if (at + len > t.size()) return false;
    auto [p, ec] = std::from_chars(t.data() + at, t.data() + at + len, out);
    return ec == std::errc{} && p == t.data() + at + len;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' ||
      t[16] != ':')
    return bad();
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s))
    return bad();
  std::size_t i = 19;
  long long nanos = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (t[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return bad();
    for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
  }
  if (i >= t.size()) return bad();
  minutes offset{0};
  if (t[i] == 'Z' || t[i] == 'z') {
    ++i;
  } else if (t[i] == '+' || t[i] == '-') {
    int oh = 0, om = 0;
    if (i + 6 != t.size() || t[i + 3] != ':' || !num(i + 1, 2, oh) || !num(i + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = hours{oh} + minutes{om};
    if (t[i] == '-') offset = -offset;
    i += 6;
  } else {
    return bad();
  }
  if (i != t.size()) return bad();
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  UtcTime at = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos};
  return at - offset;
}

}  // namespace kavrel::download
