// The account's profile and sign-in identities, read into a UserSession.
#include <nlohmann/json.hpp>

#include "client/auth/profile.h"
#include "client/auth/token_manager.h"
#include "core/json/record.h"
#include "core/log/log.h"

template <>
struct kavrel::json::Describe<kavrel::client::auth::UserProfile> {
  using T = kavrel::client::auth::UserProfile;
  static constexpr std::string_view name = "UserProfile";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("email", &T::email), field("is_verified", &T::is_verified)};
};
KAVREL_JSON_DEFINE(kavrel::client::auth::UserProfile);

namespace kavrel::client::auth {

// The reader's error is cut down to its message text here, and fetch_user_session wraps that text
// as an invalid_response error.
std::expected<UserProfile, std::string> parse_user_profile(std::string_view body) {
  auto profile = json::from_text<UserProfile>(body);
  if (!profile) return std::unexpected(profile.error().message);
  return std::move(*profile);
}

// The type is checked before get<bool>() is reached, so a body such as {"has_trusted_channel":
// "true"} or {"has_trusted_channel": 1} gives false instead of a type error. Unreadable text, a
// non-object and a missing key give false too.
bool identities_say_trusted(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return false;
  auto it = value->find("has_trusted_channel");
  return it != value->end() && it->is_boolean() && it->get<bool>();
}

namespace {

network::Request bearer_get(const std::string& url, const std::string& access_token) {
  network::Request request;
  request.method = "GET";
  request.url = url;
  request.headers.emplace_back("Authorization", "Bearer " + access_token);
  return request;
}

}  // namespace

boost::asio::awaitable<std::expected<UserSession, AuthError>> TokenManager::fetch_user_session(
    std::string access_token) {
  // The request carries the token passed in, not the one the manager holds, and nothing is written
  // to the held token or session. That lets a sign-in read the account of a new pair before
  // deciding to keep it.
  network::Request request = bearer_get(api_base_ + "/api/v1/users/me", access_token);
  auto reply = co_await client_.send_async(*runtime_, std::move(request));
  if (!reply) co_return std::unexpected(AuthError::network(reply.error().message, reply.error().is_timeout()));
  const auto status = static_cast<std::uint16_t>(reply->status);
  if (reply->status < 200 || reply->status > 299) {
    // Temporary failures are sorted out first, so a status that transient_status_error recognises
    // keeps its own error kind and does not fall through to the general one below.
    if (auto transient = transient_status_error(status, reply->headers)) {
      KLOG_WARN("Fetching the user profile failed: {} ({})", status_text(status), transient->display());
      co_return std::unexpected(std::move(*transient));
    }
    // The service no longer accepts the token (it expired, was revoked or is unknown to it): a
    // refused sign-in, not an answer that could not be read.
    if (status == 401) {
      KLOG_WARN("Fetching the user profile failed: {} (the service refused the token)", status_text(status));
      // Callers branch on this kind: try_restore_session and refresh_session answer TokenExpired
      // with one renewal and a second read, and pass other errors on.
      co_return std::unexpected(AuthError::token_expired());
    }
    co_return std::unexpected(AuthError::invalid_response("Failed to fetch user profile: " + status_text(status)));
  }
  auto profile = parse_user_profile(reply->body);
  if (!profile) co_return std::unexpected(AuthError::invalid_response(profile.error()));

  bool verified = profile->is_verified;
  // The second request is made only when the profile itself does not say verified. Its failures
  // come back as false, so they can lower the flag but cannot fail the sign-in.
  if (!verified) verified = co_await fetch_trusted_channel(access_token);
  co_return UserSession{profile->id, profile->email.value_or(""), verified};
}

boost::asio::awaitable<bool> TokenManager::fetch_trusted_channel(std::string access_token) {
  network::Request request = bearer_get(api_base_ + "/api/v1/auth/me/identities", access_token);
  auto reply = co_await client_.send_async(*runtime_, std::move(request));
  if (!reply) {
    KLOG_WARN("identities request failed ({}); treating account as unverified", reply.error().message);
    co_return false;
  }
  if (reply->status < 200 || reply->status > 299) {
    KLOG_WARN("identities returned {}; treating account as unverified",
              status_text(static_cast<std::uint16_t>(reply->status)));
    co_return false;
  }
  // Parsed here so that an unreadable body gets its own log line; identities_say_trusted would
  // return a silent false for it.
  auto value = json::parse(reply->body);
  if (!value) {
    KLOG_WARN("identities body unreadable ({}); treating account as unverified", value.error().message);
    co_return false;
  }
  co_return identities_say_trusted(reply->body);
}

}  // namespace kavrel::client::auth
