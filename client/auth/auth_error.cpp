#include "client/auth/auth_error.h"

#include <charconv>
#include <limits>
#include <utility>

#include "client/api_error/api_error.h"
#include "core/http/reason_phrase.h"
#include "client/updater/retired.h"
#include "core/http/upgrade_required.h"
#include "core/log/log.h"
#include "core/text/utf8.h"

namespace kavrel::client::auth {

AuthError AuthError::refresh_failed(std::string text) {
  auto e = of(Kind::RefreshFailed);
  e.text = std::move(text);
  return e;
}
AuthError AuthError::rate_limited(std::optional<std::uint64_t> secs) {
  auto e = of(Kind::RateLimited);
  e.retry_after_secs = secs;
  return e;
}
AuthError AuthError::service_unavailable(std::uint16_t status) {
  auto e = of(Kind::ServiceUnavailable);
  e.status = status;
  return e;
}
AuthError AuthError::upgrade_required(std::optional<std::string> min_version) {
  auto e = of(Kind::UpgradeRequired);
  e.min_version = std::move(min_version);
  return e;
}
AuthError AuthError::refresh_deferred(std::uint64_t secs) {
  auto e = of(Kind::RefreshDeferred);
  e.retry_in_secs = secs;
  return e;
}
AuthError AuthError::network(std::string text, bool timed_out) {
  auto e = of(Kind::NetworkError);
  e.text = std::move(text);
  e.timed_out = timed_out;
  return e;
}
AuthError AuthError::invalid_response(std::string text) {
  auto e = of(Kind::InvalidResponse);
  e.text = std::move(text);
  return e;
}
AuthError AuthError::credential(std::string text) {
  auto e = of(Kind::CredentialError);
  e.text = std::move(text);
  return e;
}
AuthError AuthError::rejected(std::uint16_t status, std::optional<std::string> code, std::string message) {
  auto e = of(Kind::Rejected);
  e.status = status;
  e.code = std::move(code);
  e.text = std::move(message);
  return e;
}

std::string AuthError::display() const {
  switch (kind) {
    case Kind::InvalidCredentials: return "invalid_credentials: Invalid email or password";
    case Kind::TokenExpired: return "Token expired";
    case Kind::RefreshFailed: return "Token refresh failed: " + text;
    case Kind::RateLimited:
      if (retry_after_secs) return fmt::format("rate_limited: Too many requests, retry after {} s", *retry_after_secs);
      return "rate_limited: Too many requests";
    case Kind::ServiceUnavailable: return fmt::format("service_unavailable: Server returned {}", status);
    case Kind::UpgradeRequired:
      return "upgrade_required: This version of Kavrel is no longer supported. Update Kavrel to sign in";
    case Kind::RefreshDeferred: return fmt::format("Token refresh deferred for {} s after a server error", retry_in_secs);
    case Kind::NetworkError: return "Network error: " + text;
    case Kind::InvalidResponse: return "Invalid response: " + text;
    case Kind::NotAuthenticated: return "Not authenticated";
    case Kind::CredentialError: return "Credential storage error: " + text;
    case Kind::Rejected:
      if (code && !code->empty()) return *code + ": " + text;
      return text;
  }
  return text;
}

std::string_view AuthError::kind_name() const noexcept {
  switch (kind) {
    case Kind::InvalidCredentials: return "InvalidCredentials";
    case Kind::TokenExpired: return "TokenExpired";
    case Kind::RefreshFailed: return "RefreshFailed";
    case Kind::RateLimited: return "RateLimited";
    case Kind::ServiceUnavailable: return "ServiceUnavailable";
    case Kind::UpgradeRequired: return "UpgradeRequired";
    case Kind::RefreshDeferred: return "RefreshDeferred";
    case Kind::NetworkError: return "NetworkError";
    case Kind::InvalidResponse: return "InvalidResponse";
    case Kind::NotAuthenticated: return "NotAuthenticated";
    case Kind::CredentialError: return "CredentialError";
    case Kind::Rejected: return "Rejected";
  }
  return "AuthError";
}

bool AuthError::is_permanent() const noexcept {
  return kind == Kind::InvalidCredentials || kind == Kind::RefreshFailed;
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string status_text(std::uint16_t status) {
  auto phrase = http::reason_phrase(status);
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto b = static_cast<unsigned char>(c);
    if (c != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  std::string_view v = *value;
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  if (v.empty() || v == "+" || v == "-") return std::nullopt;
  if (v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return n > 3600 ? std::uint64_t{3600} : n;
}

std::optional<AuthError> transient_status_error(std::uint16_t status, const http::HeaderMap& headers) {
  if (status == 408 || (status >= 500 && status <= 599)) return AuthError::service_unavailable(status);
  if (status == 426) {
    // The retired state (with the minimum version of the "Upgrade" header) is
    // recorded for the retired-version watch to announce.
    (void)updater::retired::record_from_headers(headers);
    return AuthError::upgrade_required(std::nullopt);
  }
  if (status == 429) return AuthError::rate_limited(retry_after_seconds(http::find_header(headers, "Retry-After")));
  return std::nullopt;
}

AuthError login_rejection(std::uint16_t status, std::string_view body) {
  auto parsed = api_error::parse_api_error(body);
  if (ascii_lowercase(parsed.message).find("inactive") != std::string::npos)
    return AuthError::rejected(status, std::string("account_inactive"), std::move(parsed.message));
  if (status == 401 || (parsed.code && *parsed.code == "LOGIN_BAD_CREDENTIALS") ||
      ascii_lowercase(parsed.message) == "login_bad_credentials")
    return AuthError::invalid_credentials();
  return AuthError::rejected(status, std::move(parsed.code), std::move(parsed.message));
}

AuthError rejected(std::string_view label, const http::Response& reply, std::initializer_list<std::string_view> secrets) {
  auto parsed = api_error::parse_api_error(reply.body);
  // A refusal may quote what was sent (a link ticket, a token): cut out before it is logged or shown.
  parsed.message = redact_tokens(parsed.message, secrets);
  if (parsed.code) parsed.code = redact_tokens(*parsed.code, secrets);
  auto status = static_cast<std::uint16_t>(reply.status);
  std::string detail = parsed.code && !parsed.code->empty() ? *parsed.code + ": " + parsed.message : parsed.message;
  KLOG_WARN("{} returned {}: {}", label, status_text(status), detail);
  return AuthError::rejected(status, std::move(parsed.code), std::move(parsed.message));
}

std::string body_excerpt(std::string_view body) {
  constexpr std::size_t kMaxChars = 200;
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < body.size() && chars < kMaxChars) {
    if (auto ch = text::decode_utf8_at(body, i)) {
      out.append(body.substr(i, ch->length));
      i += ch->length;
    } else {
      text::append_utf8(out, U'\uFFFD');
      ++i;
    }
    ++chars;
  }
  return out;
}

std::string body_excerpt(const http::Response& reply) { return body_excerpt(reply.body); }

}  // namespace kavrel::client::auth

namespace kavrel::client::auth {

namespace {
bool is_b64url(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
}  // namespace

std::string redact_tokens(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string s(text);
  for (auto secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = s.find(secret); at != std::string::npos; at = s.find(secret, at + 10))
      s.replace(at, secret.size(), "<redacted>");
  }
  // Token-shaped runs: three or more dot-separated base64url segments, each at
  // least 8 characters long or led by a JSON header.
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_b64url(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t j = i;
    int segments = 0;
    bool long_enough = true;
    while (true) {
      std::size_t start = j;
      while (j < s.size() && is_b64url(s[j])) ++j;
      if (j - start < 8) long_enough = false;
      ++segments;
      if (j < s.size() && s[j] == '.' && j + 1 < s.size() && is_b64url(s[j + 1])) {
        ++j;
        continue;
      }
      break;
    }
    // A signed token's header is a JSON object, so its first segment starts "eyJ".
    const bool json_header = s.compare(i, 3, "eyJ") == 0;
    if (segments >= 3 && (long_enough || json_header))
      out += "<redacted>";
    else
      out.append(s, i, j - i);
    i = j;
  }
  return out;
}

}  // namespace kavrel::client::auth
