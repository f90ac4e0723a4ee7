#pragma once
// The profile reply of the account service and the identities verdict
// (TokenManager::fetch_user_session and fetch_trusted_channel live in profile.cpp).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/io.h"

namespace kavrel::client::auth {

// GET /api/v1/users/me: "id" and "is_verified" required, "email" optional
// (absent or null: none); other keys ignored, a repeated key refused.
struct UserProfile {
  std::string id;
  std::optional<std::string> email;
  bool is_verified = false;
};

// The profile, or the JSON reader's error text.
std::expected<UserProfile, std::string> parse_user_profile(std::string_view body);
// True exactly when `body` is an object whose "has_trusted_channel" is the boolean true.
bool identities_say_trusted(std::string_view body);

}  // namespace kavrel::client::auth

KAVREL_JSON_DECLARE(kavrel::client::auth::UserProfile);
