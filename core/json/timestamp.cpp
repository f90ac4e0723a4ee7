#include "core/json/timestamp.h"

#include <cstdint>

#include "core/json/record.h"

namespace kavrel::json {
namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Timestamp Timestamp::now() {
  return Timestamp{std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())};
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t first = at;
    std::int64_t scale = 100000000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      nanos += (s[at] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  std::int64_t offset_minutes = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh = 0, om = 0;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset_minutes = (s[at] == '+' ? 1 : -1) * (oh * 60 + om);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const auto local = sys_days{date} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos};
  return Timestamp{local - minutes{offset_minutes}};
}

std::string format_rfc3339(const Timestamp& stamp) {
  using namespace std::chrono;
  const auto day_start = floor<days>(stamp.time);
  const year_month_day date{day_start};
  const hh_mm_ss<nanoseconds> tod{stamp.time - day_start};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  const auto ns = static_cast<long long>(tod.subseconds().count());
  if (ns != 0) {
    if (ns % 1000000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03lld", ns / 1000000);
    } else if (ns % 1000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06lld", ns / 1000);
    } else {
      std::snprintf(buf, sizeof buf, ".%09lld", ns);
    }
    out.append(buf);
  }
  out.push_back('Z');
  return out;
}

}  // namespace kavrel::json

namespace {

template <class Src>
bool read_stamp(Src& s, kavrel::json::Timestamp& out) {
  namespace d = kavrel::json::detail;
  d::Kind kind{};
  if (!s.peek(kind)) return false;
  if (kind != d::Kind::String) return d::fail_invalid_type(s, kind, "an RFC 3339 formatted date and time string");
  const auto at = s.value_pos();
  std::string_view text;
  if (!s.get_string(text)) return false;
  auto parsed = kavrel::json::parse_rfc3339(text);
  if (!parsed) {
    std::string message = "invalid RFC 3339 date-time ";
    kavrel::text::append_quoted(message, text);
    return s.fail(std::move(message), at);
  }
  out = *parsed;
  return true;
}

}  // namespace

bool kavrel::json::Codec<kavrel::json::Timestamp>::read(detail::TextSource& source, Timestamp& out) {
  return read_stamp(source, out);
}
bool kavrel::json::Codec<kavrel::json::Timestamp>::read(detail::ValueSource& source, Timestamp& out) {
  return read_stamp(source, out);
}
void kavrel::json::Codec<kavrel::json::Timestamp>::write(detail::TextSink& sink, const Timestamp& in) {
  sink.string(format_rfc3339(in));
}
void kavrel::json::Codec<kavrel::json::Timestamp>::write_value(Value& out, const Timestamp& in) {
  detail::value::set_string(out, format_rfc3339(in));
}
void kavrel::json::Codec<kavrel::json::Timestamp>::debug(std::string& out, const Timestamp& in) {
  kavrel::text::append_quoted(out, format_rfc3339(in));
}
