#pragma once
// Deep links of the application's scheme: the browser sign-in ends by opening
// "kavrel://auth/callback#..." whose fragment carries tokens, an error or a
// link ticket. The running instance checks the callback against the pending
// sign-in state and tells the pages the outcome.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kavrel::client {

class AppHandle;

namespace deep_link {

struct TokenSet {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::string token_type = "bearer";
};

// The services a callback reaches; unset ones count as absent.
struct SignInServices {
  // Runs a task of the sign-in on the account's runtime (detached; never on
  // the main loop). Absent: the application state is not there yet.
  std::function<void(boost::asio::awaitable<void>)> spawn;
  // Takes the tokens up: the signed-in account's e-mail address, or an error
  // text. Absent: the application state is not there yet.
  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(TokenSet)> adopt_external_token;
  // What every fresh sign-in does once the account holds its pair, the same
  // steps as a password sign-in's (the sign-in's acquisition record under the
  // method, the consent re-arm, the account follow-ups).
  std::function<boost::asio::awaitable<void>(std::string method)> after_sign_in;
  // Emits "auth-success" for the account just signed in.
  std::function<void()> emit_auth_success;
  // Acquisition telemetry of a failed sign-in (method, reason category).
  std::function<void(std::string_view method, std::string_view reason)> auth_failed;
  // The provider of the browser sign-in in progress ("other" when none);
  // take_ clears it.
  std::function<std::string()> pending_provider;
  std::function<std::string()> take_pending_provider;
};

// Decodes application/x-www-form-urlencoded text into pairs, in order
// (percent escapes decoded, "+" read as a space).
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text);

// The listener of "deep-link://new-url": the payload must be a JSON list of
// URL texts (anything else is dropped silently). Logs each URL, hands sign-in
// callbacks to handle_callback, then brings the main window to the front.
void on_deep_link_urls(AppHandle& app, const SignInServices& services, std::string_view payload_json);

// Checks one callback URL and acts on it (events "auth-error",
// "steam-link-ticket", "google-link-ticket"; the sign-in itself runs as a task
// of the account's runtime, never on the caller's thread).
void handle_callback(AppHandle& app, const SignInServices& services, std::string_view url_text);

// What a second launch hands over: logs the count and brings "main" forward.
void on_second_instance(AppHandle& app, const std::vector<std::string>& args, std::string_view cwd);

}  // namespace deep_link

}  // namespace kavrel::client
