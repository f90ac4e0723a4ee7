#pragma once
// The one error of every account operation, and the shared decisions that turn
// a refused reply of the service into it. The display texts are shown to the
// user and carried by "session-expired", so they are part of the interface.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/response.h"

namespace kavrel::client::auth {

struct AuthError {
  enum class Kind : std::uint8_t {
    InvalidCredentials,
    TokenExpired,        // the service refused the access token (HTTP 401)
    RefreshFailed,       // text
    RateLimited,         // retry_after_secs
    ServiceUnavailable,  // status
    UpgradeRequired,     // min_version
    RefreshDeferred,     // retry_in_secs
    NetworkError,        // text: the HTTP client's error
    InvalidResponse,     // text
    NotAuthenticated,
    CredentialError,     // text: the keychain error's display text
    Rejected,            // status, code, text (the message)
  };

  Kind kind = Kind::NotAuthenticated;
  std::string text;
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after_secs;
  std::uint64_t retry_in_secs = 0;
  std::optional<std::string> min_version;
  std::optional<std::string> code;
  bool timed_out = false;  // NetworkError: the request's time limit passed

  static AuthError of(Kind kind) {
    AuthError e;
    e.kind = kind;
    return e;
  }
  static AuthError invalid_credentials() { return of(Kind::InvalidCredentials); }
  static AuthError token_expired() { return of(Kind::TokenExpired); }
  static AuthError refresh_failed(std::string text);
  static AuthError rate_limited(std::optional<std::uint64_t> retry_after_secs);
  static AuthError service_unavailable(std::uint16_t status);
  static AuthError upgrade_required(std::optional<std::string> min_version);
  static AuthError refresh_deferred(std::uint64_t retry_in_secs);
  static AuthError network(std::string text, bool timed_out = false);
  static AuthError invalid_response(std::string text);
  static AuthError not_authenticated() { return of(Kind::NotAuthenticated); }
  static AuthError credential(std::string text);
  static AuthError rejected(std::uint16_t status, std::optional<std::string> code, std::string message);

  // The text the user sees.
  std::string display() const;
  // The kind's name ("RefreshFailed").
  std::string_view kind_name() const noexcept;
  // True for the kinds after which the session cannot go on (InvalidCredentials, RefreshFailed).
  bool is_permanent() const noexcept;

  friend bool operator==(const AuthError&, const AuthError&) = default;
};

// "401 Unauthorized": the number and its standard reason phrase (the number alone when it has none).
std::string status_text(std::uint16_t status);

// Reads a Retry-After value as whole seconds, capped at 3600; none for a date,
// a fraction, a sign other than one leading "+", or anything else.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> value);

// 408 and 5xx: ServiceUnavailable; 426: UpgradeRequired (the retired version is
// recorded); 429: RateLimited with the Retry-After seconds; otherwise none.
std::optional<AuthError> transient_status_error(std::uint16_t status, const http::HeaderMap& headers);

// The sign-in's mapping of a refused reply (`body` is the reply's excerpt).
AuthError login_rejection(std::uint16_t status, std::string_view body);

// The linking commands' mapping of a refused reply; logs "{label} returned {status}: {detail}".
// The reply's message and code are cut free of `secrets` and of token-shaped runs first.
AuthError rejected(std::string_view label, const http::Response& reply,
                   std::initializer_list<std::string_view> secrets = {});

// The first 200 characters of the reply's body (invalid UTF-8 replaced).
std::string body_excerpt(const http::Response& reply);
std::string body_excerpt(std::string_view body);

}  // namespace kavrel::client::auth

namespace kavrel::client::auth {

// `text` with every occurrence of the given secrets, and every run that looks
// like a signed token (dot-separated base64url segments), replaced by
// "<redacted>". Used on reply excerpts before they are logged or shown.
std::string redact_tokens(std::string_view text, std::initializer_list<std::string_view> secrets = {});

}  // namespace kavrel::client::auth
