#pragma once
// The consent commands of the account: the current legal documents (read
// without an account), the account's consent record, accepting the legal
// documents and changing the data-collection choice. The record's flags go to
// the application's collectors after every successful read or change.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/commands/dispatch/command_call.h"
#include "core/runtime/notify.h"

namespace kavrel::client::auth {
class AccountTokens;
}

namespace kavrel::commands::consent {

// What a consent record lets the collectors do.
struct ConsentFlags {
  bool data_collection = false;
  bool reaffirmation_required = false;
  bool screen_samples = false;  // only ever true with data_collection
};

struct ConsentContext {
  // The account's tokens; null: the signed commands answer that the service is not available.
  std::shared_ptr<client::auth::AccountTokens> tokens;
  // Applies the flags of a record just read or changed (before the command
  // answers); empty: nothing to apply.
  std::function<boost::asio::awaitable<void>(ConsentFlags)> apply;
};

void install_context(ConsentContext context);
void clear_context();

// The service's consent record in the page's form (camelCase, all eleven keys
// in order), or the reader's error text.
std::expected<std::string, std::string> preferences_webview_json(std::string_view api_body, ConsentFlags* flags);
// The legal versions in the page's form, or the reader's error text.
std::expected<std::string, std::string> legal_versions_webview_json(std::string_view api_body);

// Reads the account's consent record and applies its flags: the record in
// the page's form, or the command's error text.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_preferences();

// Launch: once the stored sign-in is back, reads the record once (which
// applies it) and logs the outcome; a failure leaves collection off.
boost::asio::awaitable<void> arm_data_collection_after_restore();

// Background task for the life of the process: waits for `signal` (raised
// after the service refused an upload for sign-in or consent reasons), then
// reads the record again; it reads nothing before the first signal.
// `rounds` bounds the loop for tests (none: for ever).
boost::asio::awaitable<void> recheck_consent_on_rejection(runtime::Notify signal,
                                                          std::optional<std::size_t> rounds = std::nullopt);

// Command bodies.
boost::asio::awaitable<Outcome> consent_get_preferences(Call& call);
boost::asio::awaitable<Outcome> consent_accept_legal(Call& call);
boost::asio::awaitable<Outcome> consent_update_preferences(Call& call);
boost::asio::awaitable<Outcome> consent_get_legal_versions(Call& call);

}  // namespace kavrel::commands::consent
