#pragma once
// The account commands: browser sign-in start, the sign-in window, the API
// configuration and the developer environment switch, the e-mail address
// check, and the sign-in, restore and sign-out bodies.
//
// The bodies reach the application through an AuthContext that the
// application installs once at start (install_context); until then the
// commands that need it answer that the account service is not available.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/auth/signin_password.h"
#include "client/commands/dispatch/command_call.h"

namespace kavrel::client::auth {
class TokenManager;
}

namespace kavrel::commands::auth {

struct AuthContext {
  // The account; null: the sign-in, restore and sign-out commands are not available.
  std::shared_ptr<client::auth::TokenManager> tokens;
  // What a sign-in or restore brings in line afterwards (see signin_password.h).
  client::auth::SignInFollowUps follow_ups;
  // Emits an event with a JSON payload to the webview windows.
  std::function<void(std::string_view name, std::string_view payload_json)> emit;
  // Asks the window with that label to close; false when there is none.
  std::function<bool(std::string_view label)> close_window;
  // Hands an https address to the desktop's default browser, detached;
  // the error text when it could not be started.
  std::function<std::expected<void, std::string>(std::string_view url)> open_url;
  // Hands an http or https address of this machine (the local cloud stand-in's
  // sign-in page) to the browser; empty in release builds, which open none.
  std::function<std::expected<void, std::string>(std::string_view url)> open_loopback_url;
  // What other subsystems bring in line after a sign-out (the overlay
  // configuration's re-publication); empty: nothing.
  std::function<void()> signed_out;
  // Acquisition telemetry of a started browser sign-in (empty: not recorded).
  std::function<void(std::string_view provider)> set_pending_oauth_provider;
  std::function<void(std::string_view mode, std::string_view method)> auth_started;
};

// Installs (or replaces) the context the commands use.
void install_context(AuthContext context);
// Drops it again (tests).
void clear_context();
// The installed context, or null.
std::shared_ptr<const AuthContext> current_context();

// What follows a sign-in that a page or a registration handed over: the
// consent re-arm, the account follow-ups and the "auth-success" event with the
// session's webview form, which is also returned.
boost::asio::awaitable<std::string> finish_handed_over_sign_in(std::shared_ptr<const AuthContext> context,
                                                               client::auth::UserSession session);

// Nothing when `email` passes, else "Email is required", "Email is too long"
// or "Invalid email format".
std::optional<std::string> validate_email(std::string_view email);

// The authorize address's host (lower case) is the service's own domain, one
// of its sub-domains, or the Google account sign-in host.
bool authorize_host_allowed(std::string_view host);

// What "start_google_oauth" opens: the address with every "state" pair
// removed and "state" = `state` appended; nothing changes in a
// scheme/host/path/fragment. The rejection text when the address is refused.
struct AuthorizeTarget {
  std::string url;
  bool linking = false;
  std::string provider;  // "google", "steam", "discord" or "other"
  bool local_cloud = false;  // taken under the local-cloud rule below
};
//
// The address must be https on an allowed host. A build for the local cloud
// stand-in (whose API base may be a loopback address) also takes an http or
// https address on the API base's own loopback origin (same scheme, host and
// port, no user name or password): the stand-in's authorize route lives there.
// Release builds never do.
struct AuthorizeRule {
  bool local_cloud = false;
  std::string api_base;
};
// This build's rule: config::local_cloud_build() and the current API base.
AuthorizeRule build_authorize_rule();
std::expected<AuthorizeTarget, std::string> check_authorize_url(std::string_view authorize_url,
                                                                 const AuthorizeRule& rule);
std::expected<AuthorizeTarget, std::string> check_authorize_url(std::string_view authorize_url);
std::string with_state(std::string_view checked_url, std::string_view state);

// "google", "steam" or "discord" when the lower-cased path holds
// "/auth/google/", "/auth/steam/" or "/auth/discord/" (in that order); else "other".
std::string provider_from_authorize_path(std::string_view path);

// {"baseUrl", "environment", "isProduction"} of the current endpoint configuration.
std::string api_config_json();

// Command bodies.
// "cloud_login" {email, password, remember}: always resolves with {"success", "user", "error"}.
boost::asio::awaitable<Outcome> cloud_login(Call& call);
// "cloud_restore_session": the restored user, null, or the error's text.
boost::asio::awaitable<Outcome> cloud_restore_session(Call& call);
// "cloud_logout": null or the error's text.
boost::asio::awaitable<Outcome> cloud_logout(Call& call);
// "cloud_refresh_session": the profile read again, the session's webview form.
boost::asio::awaitable<Outcome> cloud_refresh_session(Call& call);
// "cloud_request_verify_email": {"sent", "already_verified"} from the service.
boost::asio::awaitable<Outcome> cloud_request_verify_email(Call& call);
// "handle_auth_success" {token, tokenType?, refreshToken?}: takes up the pair
// (its profile must read) and answers the session's webview form.
boost::asio::awaitable<Outcome> handle_auth_success(Call& call);
// "cloud_auth_status": the signed-in session {"userId","email","isVerified"} or null.
Outcome cloud_auth_status(Call& call);
Outcome start_google_oauth(Call& call);
Outcome close_auth_window(Call& call);
Outcome cloud_get_api_config(Call& call);
// "dev_switch_environment" {environment}: the API configuration after the
// switch; the engine gets the base through "sdk.set_endpoints" in the
// background (the engine commands' context), a failure only logged.
Outcome dev_switch_environment(Call& call);

}  // namespace kavrel::commands::auth
