#include "client/auth/browser_signin.h"

#include "client/auth/token_manager.h"

namespace kavrel::client::auth {

boost::asio::awaitable<std::expected<std::string, std::string>> adopt_external_token_text(
    std::shared_ptr<TokenManager> manager, std::string access_token, std::optional<std::string> refresh_token,
    std::string token_type) {
  auto task = manager->adopt_external_token(std::move(access_token), std::move(refresh_token), std::move(token_type));
  auto session = co_await std::move(task);
  if (!session) co_return std::unexpected(session.error().display());
  co_return session->email;
}

}  // namespace kavrel::client::auth
