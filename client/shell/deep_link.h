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
  // Adopts the tokens; the signed-in account's e-mail address, or an error
  // text. Absent: the application state is not there yet.
  std::function<std::expected<std::string, std::string>(const TokenSet&)> adopt_external_token;
  // Emits "auth-success" for the account just signed in.
  std::function<void()> emit_auth_success;
  // Re-arms data-collection consent after a sign-in.
  std::function<void()> rearm_consent;
  // Acquisition telemetry: a failed sign-in (method, reason category) and a
  // successful one (method).
  std::function<void(std::string_view method, std::string_view reason)> auth_failed;
  std::function<void(std::string_view method)> auth_succeeded;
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
// "steam-link-ticket", "google-link-ticket"; the sign-in itself runs on the
// application's runtime).
void handle_callback(AppHandle& app, const SignInServices& services, std::string_view url_text);

// What a second launch hands over: logs the count and brings "main" forward.
void on_second_instance(AppHandle& app, const std::vector<std::string>& args, std::string_view cwd);

}  // namespace deep_link

}  // namespace kavrel::client
