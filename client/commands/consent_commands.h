#pragma once
// The consent commands of the account: the current legal documents (read
// without an account), the account's consent record, accepting the legal
// documents and changing the data-collection choice. The record's flags go to
// the application's collectors after every successful read or change.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/commands/command_call.h"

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
  // Applies the flags of a record just read or changed; empty: nothing to apply.
  std::function<void(const ConsentFlags&)> apply;
};

void install_context(ConsentContext context);
void clear_context();

// The service's consent record in the page's form (camelCase, all eleven keys
// in order), or the reader's error text.
std::expected<std::string, std::string> preferences_webview_json(std::string_view api_body, ConsentFlags* flags);
// The legal versions in the page's form, or the reader's error text.
std::expected<std::string, std::string> legal_versions_webview_json(std::string_view api_body);

// Command bodies.
boost::asio::awaitable<Outcome> consent_get_preferences(Call& call);
boost::asio::awaitable<Outcome> consent_accept_legal(Call& call);
boost::asio::awaitable<Outcome> consent_update_preferences(Call& call);
boost::asio::awaitable<Outcome> consent_get_legal_versions(Call& call);

}  // namespace kavrel::commands::consent
