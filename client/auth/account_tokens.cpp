#include "client/auth/account_tokens.h"

namespace kavrel::client::auth {

namespace {

class UnavailableTokenManager final : public AccountTokens {
 public:
  std::optional<std::string> current_access_token() const override { return std::nullopt; }
  std::optional<UserSession> get_session() const override { return std::nullopt; }
  boost::asio::awaitable<std::expected<void, std::string>> refresh_access_token() override {
    co_return std::unexpected(std::string(kAccountTokensUnavailable));
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> get_valid_token() override {
    co_return std::unexpected(std::string(kAccountTokensUnavailable));
  }
  bool expire_token_now(std::chrono::system_clock::time_point) override { return false; }
};

}  // namespace

std::shared_ptr<AccountTokens> unavailable_account_tokens() { return std::make_shared<UnavailableTokenManager>(); }

}  // namespace kavrel::client::auth
