#pragma once
// Completing a browser sign-in: the deep-link handler hands over the tokens
// of a callback whose state it accepted (client/shell/deep_link.h).

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kavrel::client::auth {

class TokenManager;

// Takes up the pair (TokenManager::adopt_external_token, under the sign-in
// lock): the signed-in account's e-mail address, or the error's display text.
boost::asio::awaitable<std::expected<std::string, std::string>> adopt_external_token_text(
    std::shared_ptr<TokenManager> manager, std::string access_token, std::optional<std::string> refresh_token,
    std::string token_type);

}  // namespace kavrel::client::auth
