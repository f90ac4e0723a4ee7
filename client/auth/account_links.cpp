#include "client/auth/account_links.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "client/auth/login_response.h"
#include "client/auth/token_manager.h"
#include "core/app/privacy.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "network/http_client.h"

template <>
struct kavrel::json::Describe<kavrel::client::auth::AuthCapabilities> {
  using T = kavrel::client::auth::AuthCapabilities;
  static constexpr std::string_view name = "AuthCapabilities";
  static constexpr auto fields =
      std::tuple{field("google", &T::google).defaulted(), field("steam", &T::steam).defaulted()};
};
KAVREL_JSON_DEFINE(kavrel::client::auth::AuthCapabilities);

template <>
struct kavrel::json::Describe<kavrel::client::auth::VerifyEmailResponse> {
  using T = kavrel::client::auth::VerifyEmailResponse;
  static constexpr std::string_view name = "VerifyEmailResponse";
  static constexpr auto fields =
      std::tuple{field("sent", &T::sent), field("already_verified", &T::already_verified).defaulted()};
};
KAVREL_JSON_DEFINE(kavrel::client::auth::VerifyEmailResponse);

namespace kavrel::client::auth {

namespace {

using Reply = std::expected<http::Response, AuthError>;

const char* provider_word(LinkProvider p) { return p == LinkProvider::Google ? "google" : "steam"; }

network::Request json_request(const TokenManager& m, std::string method, std::string_view path,
                              std::optional<json::Value> body) {
  network::Request request;
  request.method = std::move(method);
  request.url = m.api_base() + std::string(path);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::dump(*body).value_or("{}");
  }
  return request;
}

// Sends the request; the 2xx reply, the transient error, or the labelled refusal.
// `secret` (a link ticket) is cut out of a refusal's text.
boost::asio::awaitable<Reply> send_checked(std::shared_ptr<TokenManager> m, network::Request request,
                                           std::string label, std::string secret = {}) {
  auto reply = co_await m->http_client().send_async(m->runtime(), std::move(request));
  if (!reply) co_return std::unexpected(AuthError::network(reply.error().message, reply.error().is_timeout()));
  const auto status = static_cast<std::uint16_t>(reply->status);
  if (status >= 200 && status <= 299) co_return std::move(*reply);
  if (auto transient = transient_status_error(status, reply->headers)) {
    KLOG_WARN("[AUTH] {} failed: {} ({})", label, status_text(status), transient->display());
    co_return std::unexpected(std::move(*transient));
  }
  co_return std::unexpected(rejected(label, *reply, {secret}));
}

// The service's answer that it does not accept the token the request carried.
bool refuses_token(const AuthError& error) { return error.kind == AuthError::Kind::Rejected && error.status == 401; }

// The same with the account's valid access token; nothing is sent while signed out. A token the
// service refuses is renewed once and the request sent again; a refused renewal, or a renewed
// token refused as well, signs the player out.
boost::asio::awaitable<Reply> send_signed(std::shared_ptr<TokenManager> m, network::Request request,
                                          std::string label, std::string secret = {}) {
  auto token = co_await m->valid_token();
  if (!token) co_return std::unexpected(token.error());
  network::Request again = request;
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  auto sending = send_checked(m, std::move(request), label, secret);
  auto reply = co_await std::move(sending);
  if (reply || !refuses_token(reply.error())) co_return reply;

  auto renewed = co_await m->renew_refused_token(*token);
  if (!renewed) co_return std::unexpected(std::move(renewed.error()));
  again.headers.emplace_back("Authorization", "Bearer " + *renewed);
  auto resending = send_checked(m, std::move(again), std::move(label), std::move(secret));
  auto second = co_await std::move(resending);
  if (!second && refuses_token(second.error())) co_return std::unexpected(m->end_refused_session(*renewed, 401));
  co_return second;
}

// After a change of the account: the held session follows it.
boost::asio::awaitable<void> reread_session(std::shared_ptr<TokenManager> m, std::string_view what) {
  auto session = co_await m->refresh_session();
  if (!session) KLOG_WARN("[AUTH] {}: the profile was not read again: {}", what, session.error().display());
}

}  // namespace

boost::asio::awaitable<std::expected<AuthCapabilities, AuthError>> fetch_auth_capabilities(
    std::shared_ptr<TokenManager> manager) {
  auto sending = send_checked(manager, json_request(*manager, "GET", "/api/v1/auth/health", std::nullopt),
                              "Auth capabilities");
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto parsed = json::from_text<AuthCapabilities>(reply->body);
  if (!parsed) co_return std::unexpected(AuthError::invalid_response(parsed.error().text()));
  co_return *parsed;
}

boost::asio::awaitable<std::expected<json::Value, AuthError>> fetch_identities(std::shared_ptr<TokenManager> manager) {
  auto sending =
      send_signed(manager, json_request(*manager, "GET", "/api/v1/auth/me/identities", std::nullopt), "Identities");
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto value = json::parse(reply->body);
  if (!value) co_return std::unexpected(AuthError::invalid_response(value.error().text()));
  if (!value->is_object()) co_return std::unexpected(AuthError::invalid_response("the identities reply is not an object"));
  co_return std::move(*value);
}

boost::asio::awaitable<std::expected<void, AuthError>> link_identity(std::shared_ptr<TokenManager> manager,
                                                                     LinkProvider provider, std::string ticket) {
  json::Value body = json::Value::object();
  body["link_ticket"] = ticket;
  const std::string path = fmt::format("/api/v1/auth/{}/link", provider_word(provider));
  const char* label = provider == LinkProvider::Google ? "Google link" : "Steam link";
  auto sending = send_signed(manager, json_request(*manager, "POST", path, std::move(body)), label, ticket);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  KLOG_INFO("[AUTH] {} identity linked to the account", provider_word(provider));
  co_await reread_session(manager, label);
  co_return std::expected<void, AuthError>{};
}

boost::asio::awaitable<std::expected<void, AuthError>> unlink_identity(std::shared_ptr<TokenManager> manager,
                                                                       LinkProvider provider) {
  const std::string path = fmt::format("/api/v1/auth/{}/link", provider_word(provider));
  const char* label = provider == LinkProvider::Google ? "Google unlink" : "Steam unlink";
  auto sending = send_signed(manager, json_request(*manager, "DELETE", path, std::nullopt), label);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  KLOG_INFO("[AUTH] {} identity unlinked from the account", provider_word(provider));
  co_await reread_session(manager, label);
  co_return std::expected<void, AuthError>{};
}

boost::asio::awaitable<std::expected<void, AuthError>> add_email(std::shared_ptr<TokenManager> manager,
                                                                 std::string email) {
  json::Value body = json::Value::object();
  body["email"] = email;
  body = ui_language::with_field(std::move(body), manager->ui_language().get());
  auto sending = send_signed(manager, json_request(*manager, "POST", "/api/v1/auth/me/email", std::move(body)),
                             "Add email", email);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  KLOG_INFO("[AUTH] e-mail address {} added to the account", privacy::mask_email(email));
  co_await reread_session(manager, "Add email");
  co_return std::expected<void, AuthError>{};
}

boost::asio::awaitable<std::expected<VerifyEmailResponse, AuthError>> request_verify_email(
    std::shared_ptr<TokenManager> manager) {
  auto sending = send_signed(manager, json_request(*manager, "POST", "/api/v1/auth/me/verify-email", std::nullopt),
                             "Verify email");
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto parsed = json::from_text<VerifyEmailResponse>(reply->body);
  if (!parsed) co_return std::unexpected(AuthError::invalid_response(parsed.error().text()));
  co_return *parsed;
}

boost::asio::awaitable<std::expected<UserSession, AuthError>> register_steam_account(
    std::shared_ptr<TokenManager> manager, std::string ticket) {
  json::Value body = json::Value::object();
  body["link_ticket"] = ticket;
  network::Request request = json_request(*manager, "POST", "/api/v1/auth/steam/register", std::move(body));
  auto reply = co_await manager->http_client().send_async(manager->runtime(), std::move(request));
  if (!reply) co_return std::unexpected(AuthError::network(reply.error().message, reply.error().is_timeout()));
  const auto status = static_cast<std::uint16_t>(reply->status);
  if (status < 200 || status > 299) {
    if (auto transient = transient_status_error(status, reply->headers)) {
      KLOG_WARN("[AUTH] Steam registration failed: {} ({})", status_text(status), transient->display());
      co_return std::unexpected(std::move(*transient));
    }
    // A refusal may echo the ticket: it is cut out before the text is logged or shown.
    const std::string excerpt = redact_tokens(body_excerpt(*reply), {ticket});
    KLOG_WARN("[AUTH] Steam registration failed: {} - {}", status_text(status), excerpt);
    co_return std::unexpected(
        AuthError::invalid_response(fmt::format("Steam registration returned {}: {}", status_text(status), excerpt)));
  }
  auto pair = json::from_text<LoginResponse>(reply->body);
  if (!pair) co_return std::unexpected(AuthError::invalid_response(pair.error().text()));
  auto adopting = manager->adopt_external_token(std::move(pair->access_token), std::move(pair->refresh_token),
                                                std::move(pair->token_type));
  auto session = co_await std::move(adopting);
  if (!session) co_return std::unexpected(std::move(session.error()));
  KLOG_INFO("[AUTH] account registered by a Steam identity");
  co_return std::move(*session);
}

}  // namespace kavrel::client::auth
