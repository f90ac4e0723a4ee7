#pragma once
// The account beyond the password sign-in: the sign-in methods the service
// offers, the identities linked to the account, linking and unlinking Google
// and Steam, adding an e-mail address, the verification mail, and a new
// account registered by a Steam identity that belongs to no account yet.
//
// Every request but the first and the registration carries the account's
// valid access token (TokenManager::valid_token): signed out, they fail with
// NotAuthenticated and send nothing. Answers of 408, 5xx, 426 and 429 are the
// transient errors of transient_status_error; any other refusal is the
// `rejected` error under the request's label. Link tickets and tokens are
// never logged or shown.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/auth/account_tokens.h"
#include "client/auth/auth_error.h"
#include "core/json/io.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::auth {

class TokenManager;

// GET /api/v1/auth/health: whether the service offers the Google and the
// Steam browser sign-in ("google", "steam"; an absent key is false).
struct AuthCapabilities {
  bool google = false;
  bool steam = false;
};

// POST /api/v1/auth/me/verify-email: "sent" required, "already_verified" false when absent.
struct VerifyEmailResponse {
  bool sent = false;
  bool already_verified = false;
};

enum class LinkProvider { Google, Steam };

boost::asio::awaitable<std::expected<AuthCapabilities, AuthError>> fetch_auth_capabilities(
    std::shared_ptr<TokenManager> manager);

// GET /api/v1/auth/me/identities: the service's reply object as it is.
boost::asio::awaitable<std::expected<::kavrel::json::Value, AuthError>> fetch_identities(std::shared_ptr<TokenManager> manager);

// POST (link, with the browser flow's ticket) or DELETE (unlink)
// /api/v1/auth/{google,steam}/link. After a change the session is read again,
// so that its verified flag follows the identities (a failed re-read is only
// logged).
boost::asio::awaitable<std::expected<void, AuthError>> link_identity(std::shared_ptr<TokenManager> manager,
                                                                     LinkProvider provider, std::string ticket);
boost::asio::awaitable<std::expected<void, AuthError>> unlink_identity(std::shared_ptr<TokenManager> manager,
                                                                       LinkProvider provider);

// POST /api/v1/auth/me/email {"email" [, "ui_language"]}; the session is read again after it.
boost::asio::awaitable<std::expected<void, AuthError>> add_email(std::shared_ptr<TokenManager> manager,
                                                                 std::string email);

// POST /api/v1/auth/me/verify-email: asks the service to mail the account's address a verification link.
boost::asio::awaitable<std::expected<VerifyEmailResponse, AuthError>> request_verify_email(
    std::shared_ptr<TokenManager> manager);

// POST /api/v1/auth/steam/register {"link_ticket"} (no account token), then
// the new pair taken up as a browser sign-in's (TokenManager::adopt_external_token).
boost::asio::awaitable<std::expected<UserSession, AuthError>> register_steam_account(
    std::shared_ptr<TokenManager> manager, std::string ticket);

}  // namespace kavrel::client::auth

KAVREL_JSON_DECLARE(kavrel::client::auth::AuthCapabilities);
KAVREL_JSON_DECLARE(kavrel::client::auth::VerifyEmailResponse);
