#pragma once
// The signed-in account's token pair as it is held in memory (JwtToken) and as
// it is kept in the desktop keychain between runs (StoredToken, a JSON text),
// and the small store that writes, reads and deletes those keychain items.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/io.h"

namespace kavrel::platform::keychain {
class Keychain;
}

namespace kavrel::client::auth {

// The keychain service of the account's items.
inline constexpr std::string_view kCredentialService = "kavrel-cloud";
inline constexpr std::string_view kTokenAccount = "jwt_token";
inline constexpr std::string_view kLegacyLoginAccount = "login_credentials";

using TimePoint = std::chrono::system_clock::time_point;  // UTC, nanoseconds

struct JwtToken {
  std::string access_token;
  std::string token_type;
  std::optional<std::string> refresh_token;
  TimePoint expires_at{};

  friend bool operator==(const JwtToken&, const JwtToken&) = default;
};

// The keychain form: {"access_token","refresh_token","expires_at","token_type"}.
struct StoredToken {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::string expires_at;  // RFC 3339
  std::string token_type;

  friend bool operator==(const StoredToken&, const StoredToken&) = default;
};

struct CredentialError {
  enum class Kind : std::uint8_t { Keychain, Serialization, NotFound };
  Kind kind = Kind::Keychain;
  std::string text;  // the keychain's or the JSON reader's text; empty for NotFound

  // "Keyring error: {}", "Serialization error: {}", "No credentials stored".
  std::string display() const;
};

// RFC 3339 in UTC with the offset "+00:00" and a fraction of 3, 6 or 9 digits
// only when the time has one.
std::string format_rfc3339(TimePoint t);
// Any RFC 3339 date-time with any offset, converted to UTC; the parser's text on failure.
std::expected<TimePoint, std::string> parse_rfc3339(std::string_view text);

StoredToken to_stored(const JwtToken& token);
// Fails with Keychain "Invalid date: {}" when "expires_at" is not RFC 3339.
std::expected<JwtToken, CredentialError> from_stored(const StoredToken& stored);

// Reads and writes the account's items under one keychain service. Every call
// is synchronous and may block on the keychain. A missing item is an ordinary
// result, never an error; an unreadable item is reported and left in place.
class CredentialStore {
 public:
  // `keychain` null: the process's keychain (platform::keychain::default_keychain()) at each call.
  explicit CredentialStore(std::string service = std::string(kCredentialService),
                           std::shared_ptr<platform::keychain::Keychain> keychain = nullptr);

  std::expected<void, CredentialError> store_token(const JwtToken& token) const;
  std::expected<std::optional<JwtToken>, CredentialError> load_token() const;
  std::expected<void, CredentialError> clear_token() const;
  std::expected<void, CredentialError> clear_login_credentials() const;

  const std::string& service() const noexcept { return service_; }

 private:
  std::shared_ptr<platform::keychain::Keychain> keychain() const;
  std::string service_;
  std::shared_ptr<platform::keychain::Keychain> keychain_;
};

}  // namespace kavrel::client::auth

KAVREL_JSON_DECLARE(kavrel::client::auth::StoredToken);
