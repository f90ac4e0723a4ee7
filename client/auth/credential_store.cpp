#include "client/auth/credential_store.h"

#include <charconv>
#include <cstdio>
#include <tuple>

#include "core/json/record.h"
#include "core/log/log.h"
#include "platform/keychain/keychain.h"

template <>
struct kavrel::json::Describe<kavrel::client::auth::StoredToken> {
  using T = kavrel::client::auth::StoredToken;
  static constexpr std::string_view name = "StoredToken";
  static constexpr auto fields =
      std::tuple{field("access_token", &T::access_token).secret(), field("refresh_token", &T::refresh_token).secret(),
                 field("expires_at", &T::expires_at), field("token_type", &T::token_type)};
};
KAVREL_JSON_DEFINE(kavrel::client::auth::StoredToken);

namespace kavrel::client::auth {

namespace kc = platform::keychain;

std::string CredentialError::display() const {
  switch (kind) {
    case Kind::Keychain: return "Keyring error: " + text;
    case Kind::Serialization: return "Serialization error: " + text;
    case Kind::NotFound: return "No credentials stored";
  }
  return text;
}

namespace {

using namespace std::chrono;

CredentialError keychain_error(const kc::Error& e) { return {CredentialError::Kind::Keychain, e.message}; }

bool read_digits(std::string_view s, std::size_t& i, std::size_t n, int& out) {
  if (i + n > s.size()) return false;
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  i += n;
  return true;
}

bool expect(std::string_view s, std::size_t& i, std::string_view chars) {
  if (i >= s.size() || chars.find(s[i]) == std::string_view::npos) return false;
  ++i;
  return true;
}

}  // namespace

std::string format_rfc3339(TimePoint t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto in_day = t - day;
  auto h = duration_cast<hours>(in_day);
  auto m = duration_cast<minutes>(in_day - h);
  auto s = duration_cast<seconds>(in_day - h - m);
  auto ns = duration_cast<nanoseconds>(in_day - h - m - s).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()),
                static_cast<int>(m.count()), static_cast<int>(s.count()));
  std::string out = buf;
  if (ns != 0) {
    char frac[16];
    if (ns % 1'000'000 == 0)
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ns / 1'000'000));
    else if (ns % 1'000 == 0)
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(ns / 1'000));
    else
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    out += frac;
  }
  out += "+00:00";
  return out;
}

std::expected<TimePoint, std::string> parse_rfc3339(std::string_view s) {
  std::size_t i = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  auto bad = [&](std::string_view what) { return std::unexpected(std::string(what)); };
  if (!read_digits(s, i, 4, y) || !expect(s, i, "-") || !read_digits(s, i, 2, mo) || !expect(s, i, "-") ||
      !read_digits(s, i, 2, d))
    return bad("input contains invalid characters");
  if (!expect(s, i, "Tt ")) return bad("input contains invalid characters");
  if (!read_digits(s, i, 2, h) || !expect(s, i, ":") || !read_digits(s, i, 2, mi) || !expect(s, i, ":") ||
      !read_digits(s, i, 2, se))
    return bad("input contains invalid characters");
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return bad("input contains invalid characters");
    for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
  }
  if (i >= s.size()) return bad("premature end of input");
  int offset_min = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh = 0, om = 0;
    if (!read_digits(s, i, 2, oh) || !expect(s, i, ":") || !read_digits(s, i, 2, om))
      return bad("input contains invalid characters");
    if (oh > 23 || om > 59) return bad("input is out of range");
    offset_min = sign * (oh * 60 + om);
  } else {
    return bad("input contains invalid characters");
  }
  if (i != s.size()) return bad("trailing input");
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return bad("input is out of range");
  if (se == 60) se = 59, nanos += 1'000'000'000;  // a leap second folds into the next
  sys_days date{ymd};
  TimePoint t = time_point_cast<TimePoint::duration>(date) + hours{h} + minutes{mi} + seconds{se} +
                duration_cast<TimePoint::duration>(nanoseconds{nanos}) - minutes{offset_min};
  return t;
}

StoredToken to_stored(const JwtToken& token) {
  return StoredToken{token.access_token, token.refresh_token, format_rfc3339(token.expires_at), token.token_type};
}

std::expected<JwtToken, CredentialError> from_stored(const StoredToken& stored) {
  auto when = parse_rfc3339(stored.expires_at);
  if (!when) return std::unexpected(CredentialError{CredentialError::Kind::Keychain, "Invalid date: " + when.error()});
  return JwtToken{stored.access_token, stored.token_type, stored.refresh_token, *when};
}

CredentialStore::CredentialStore(std::string service, std::shared_ptr<kc::Keychain> keychain)
    : service_(std::move(service)), keychain_(std::move(keychain)) {}

std::shared_ptr<kc::Keychain> CredentialStore::keychain() const {
  return keychain_ ? keychain_ : kc::default_keychain();
}

std::expected<void, CredentialError> CredentialStore::store_token(const JwtToken& token) const {
  auto text = json::to_text(to_stored(token));
  if (!text) return std::unexpected(CredentialError{CredentialError::Kind::Serialization, text.error().text()});
  auto done = keychain()->set(service_, kTokenAccount, *text);
  if (!done) return std::unexpected(keychain_error(done.error()));
  KLOG_DEBUG("Stored token in keychain");
  return {};
}

std::expected<std::optional<JwtToken>, CredentialError> CredentialStore::load_token() const {
  auto secret = keychain()->get(service_, kTokenAccount);
  if (!secret) return std::unexpected(keychain_error(secret.error()));
  if (!*secret) return std::optional<JwtToken>{};
  auto stored = json::from_text<StoredToken>(**secret);
  if (!stored) return std::unexpected(CredentialError{CredentialError::Kind::Serialization, stored.error().text()});
  auto token = from_stored(*stored);
  if (!token) return std::unexpected(token.error());
  KLOG_DEBUG("Loaded token from keychain");
  return std::optional<JwtToken>(std::move(*token));
}

std::expected<void, CredentialError> CredentialStore::clear_token() const {
  auto removed = keychain()->remove(service_, kTokenAccount);
  if (!removed) return std::unexpected(keychain_error(removed.error()));
  if (*removed) KLOG_DEBUG("Cleared token from keychain");
  return {};
}

std::expected<void, CredentialError> CredentialStore::clear_login_credentials() const {
  auto removed = keychain()->remove(service_, kLegacyLoginAccount);
  if (!removed) return std::unexpected(keychain_error(removed.error()));
  if (*removed) KLOG_DEBUG("Cleared login credentials from keychain");
  return {};
}

}  // namespace kavrel::client::auth
