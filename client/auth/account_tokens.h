#pragma once
// What the engine client, the clip uploader and other account users need of the
// account's token holder: the current access token, the signed-in session and
// the refreshes. The token manager implements it; unavailable_account_tokens()
// stands for an application without an account service: nobody is signed in
// and every refresh fails with a "not available" error.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kavrel::client::auth {

// Who is signed in.
struct UserSession {
  std::string user_id;
  std::string email;  // empty when the account has none
  bool verified = false;

  friend bool operator==(const UserSession&, const UserSession&) = default;
};

class AccountTokens {
 public:
  virtual ~AccountTokens() = default;

  // The access token held now, or none when signed out. Neither renews nor checks expiry.
  virtual std::optional<std::string> current_access_token() const = 0;
  // A copy of the signed-in session, or none when signed out.
  virtual std::optional<UserSession> get_session() const = 0;
  // Refreshes the access token with the refresh token; an error text on failure.
  virtual boost::asio::awaitable<std::expected<void, std::string>> refresh_access_token() = 0;
  // A usable access token, refreshed first when it has expired or is about to.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> get_valid_token() = 0;
  // Under the token lock (exclusively): when a token is held, sets its expiry
  // to `now` so that it counts as expired. True when a token was held.
  virtual bool expire_token_now(std::chrono::system_clock::time_point now) = 0;
};

// "token manager: the account service is not installed yet"
inline constexpr const char* kAccountTokensUnavailable =
    "token manager: the account service is not installed yet";

// Signed out for good; refreshes fail with kAccountTokensUnavailable.
std::shared_ptr<AccountTokens> unavailable_account_tokens();

}  // namespace kavrel::client::auth
