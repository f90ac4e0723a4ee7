#pragma once
// E-mail and password sign-in from the webview's "cloud_login" to the signed-in
// account, the session restore's command body and sign-out, with the account
// follow-ups that bring the rest of the application in line.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/auth/account_tokens.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::auth {

class TokenManager;

// What a sign-in reaches outside the account; every member may be empty.
struct SignInFollowUps {
  // Crash-report breadcrumb (category, message).
  std::function<void(std::string_view category, std::string_view message)> breadcrumb;
  // Acquisition telemetry: a sign-in that succeeded or failed (with the error's display text).
  std::function<void(std::string_view mode, std::string_view method)> auth_succeeded;
  std::function<void(std::string_view mode, std::string_view method, std::string_view error_text)> auth_failed;
  // Re-arms data-collection consent for the signed-in account (returns at once).
  std::function<void()> rearm_consent;
  // An engine operation: the reply or the error text.
  std::function<boost::asio::awaitable<std::expected<json::Value, std::string>>(std::string op, json::Value args)>
      engine_call;
  // The settings pushes of an account change (each logs and keeps its own failure). Empty: the
  // push is not part of this build, which is logged.
  std::function<boost::asio::awaitable<void>()> apply_recognition_languages;
  std::function<boost::asio::awaitable<void>(std::string reason, bool notify)> reevaluate_tier;
  // The account services of other subsystems that follow a sign-in or restore:
  // the OBS bridge auto-start, the overlay republish and the studio presets sync.
  std::function<void()> account_services;
  // The OBS bridge's auto-start (starts it when the user left it enabled); awaited to its end.
  std::function<boost::asio::awaitable<void>()> streaming_auto_start;
};

// {"success", "user", "error"}: the reply of "cloud_login".
struct CloudLoginReply {
  bool success = false;
  std::optional<UserSession> user;
  std::optional<std::string> error;
  std::string to_json() const;
};

// Nothing when `email` passes, else "Email is required", "Email is too long" or
// "Invalid email format" (lengths in bytes; no trimming, no case folding).
std::optional<std::string> validate_email(std::string_view email);
// Nothing when the password has 8 to 128 bytes, else "Password is required",
// "Password must be at least 8 characters" or "Password is too long".
std::optional<std::string> check_password(std::string_view password);

// The "cloud_login" body. Sign-ins (and restores and sign-outs) are serialised
// by the manager's sign-in lock; a failure leaves token, session and keychain
// as they were, except that a sign-in without "remember" removes a pair that
// an earlier sign-in left in the keychain.
boost::asio::awaitable<CloudLoginReply> sign_in_with_password(std::shared_ptr<TokenManager> manager,
                                                              SignInFollowUps follow_ups, std::string email,
                                                              std::string password, bool remember);

// The "cloud_restore_session" body: the restored session (follow-ups run),
// none when nothing is stored, or the error's display text.
boost::asio::awaitable<std::expected<std::optional<UserSession>, std::string>> restore_with_follow_ups(
    std::shared_ptr<TokenManager> manager, SignInFollowUps follow_ups);

// The "cloud_logout" body: nothing, or the error's display text.
boost::asio::awaitable<std::expected<void, std::string>> sign_out_serialised(std::shared_ptr<TokenManager> manager);

// What every fresh sign-in does once the account holds its new pair, whichever
// way it was made (password, browser): the sign-in's acquisition record under
// `method`, the consent re-arm, then run_account_follow_ups as a fresh sign-in.
boost::asio::awaitable<void> after_fresh_sign_in(const SignInFollowUps& follow_ups, std::string method);

// The follow-ups, in order: recognition languages, the account services hook,
// the cloud translation connection and (after a fresh sign-in only) the
// recognition tier decision. Failures are logged, never returned.
boost::asio::awaitable<void> run_account_follow_ups(const SignInFollowUps& follow_ups, bool fresh_sign_in);

}  // namespace kavrel::client::auth
