#pragma once
// Completing a browser sign-in: the deep-link handler hands over the tokens
// of a callback whose state it accepted (client/shell/deep_link.h).

#include <expected>
#include <optional>
#include <string>

namespace kavrel::client::auth {

class TokenManager;

// Takes up the pair on the manager's runtime and waits for it (for the
// deep-link handler, which runs off the runtime): the signed-in account's
// e-mail address, or the error's display text.
std::expected<std::string, std::string> adopt_external_token_blocking(TokenManager& manager, std::string access_token,
                                                                      std::optional<std::string> refresh_token,
                                                                      std::string token_type);

}  // namespace kavrel::client::auth
