#pragma once
// The token pair the account service answers a sign-in with: the password
// login and the registration of an account by a Steam identity.

#include <optional>
#include <string>

#include "core/json/io.h"

namespace kavrel::client::auth {

// "access_token" and "token_type" required, "refresh_token" optional.
struct LoginResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::string token_type;
};

}  // namespace kavrel::client::auth

KAVREL_JSON_DECLARE(kavrel::client::auth::LoginResponse);
