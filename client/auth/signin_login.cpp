// The password sign-in's exchange with the account service (TokenManager::do_login).
#include "client/auth/login_response.h"
#include "client/auth/token_manager.h"
#include "core/json/io.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "network/http_client.h"

template <>
struct kavrel::json::Describe<kavrel::client::auth::LoginResponse> {
  using T = kavrel::client::auth::LoginResponse;
  static constexpr std::string_view name = "LoginResponse";
  static constexpr auto fields = std::tuple{field("access_token", &T::access_token).secret(),
                                            field("refresh_token", &T::refresh_token).secret(),
                                            field("token_type", &T::token_type)};
};
KAVREL_JSON_DEFINE(kavrel::client::auth::LoginResponse);

namespace kavrel::client::auth {

namespace {

// Key and value are encoded separately, so a '&' or '=' inside a password cannot split the form:
// the value a&b is sent as a%26b. The separator goes in front of each pair but the first, which is
// recognised by the still empty output.
void append_form_pair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back('&');
  out += network::form_urlencode(key);
  out.push_back('=');
  out += network::form_urlencode(value);
}

std::string login_form_body(std::string_view email, std::string_view password,
                            const std::optional<std::string>& ui_language) {
  std::string body;
  append_form_pair(body, "username", email);
  append_form_pair(body, "password", password);
  // Without a chosen language the field is left out, not sent empty.
  if (ui_language) append_form_pair(body, "ui_language", *ui_language);
  return body;
}

}  // namespace

boost::asio::awaitable<std::expected<JwtToken, AuthError>> TokenManager::do_login(std::string email,
                                                                                  std::string password) {
  // Read once, before the request: the value that was sent is also the one recorded as accepted
  // below, even if the user switches language while the reply is awaited.
  const std::optional<std::string> language = ui_language_->get();
  network::Request request;
  request.method = "POST";
  request.url = api_base_ + "/api/v1/auth/login";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = login_form_body(email, password, language);
  auto reply = co_await client_.send_async(*runtime_, std::move(request));
  if (!reply) co_return std::unexpected(AuthError::network(reply.error().message, reply.error().is_timeout()));

  const auto status = static_cast<std::uint16_t>(reply->status);
  if (status < 200 || status > 299) {
    // Checked before the refusal path, so a temporary failure is not reported as rejected
    // credentials.
    if (auto transient = transient_status_error(status, reply->headers)) {
      KLOG_WARN("Login failed: {} ({})", status_text(status), transient->display());
      co_return std::unexpected(std::move(*transient));
    }
    // A refusal may echo the form: the password and anything token-shaped are cut out
    // before the text is logged or shown, and the log line leaves out the address too.
    const std::string excerpt = redact_tokens(body_excerpt(*reply), {password});
    KLOG_ERROR("Login failed: {} - {}", status_text(status), redact_tokens(excerpt, {email}));
    co_return std::unexpected(login_rejection(status, excerpt));
  }
  auto parsed = json::from_text<LoginResponse>(reply->body);
  if (!parsed) co_return std::unexpected(AuthError::invalid_response(parsed.error().text()));

  // The pair is only returned here, neither held nor stored. The caller keeps it once the profile
  // has been read as well.
  JwtToken token;
  token.access_token = std::move(parsed->access_token);
  token.token_type = std::move(parsed->token_type);
  token.refresh_token = std::move(parsed->refresh_token);
  auto subject = jwt_subject(token.access_token);
  // The language is recorded for the account named by the token's "sub" claim. If that claim is
  // missing, or no language was sent, nothing is recorded.
  if (subject && language) account_language_accepted(std::move(subject), language);
  // Read from the moved-to token, since parsed->access_token has been moved from. Without a usable
  // "exp" claim the expiry is one hour from now.
  token.expires_at = token_expiry_or_default(token.access_token, now());
  co_return token;
}

}  // namespace kavrel::client::auth
