#include "client/auth/browser_signin.h"

#include "client/auth/token_manager.h"
#include "core/runtime/runtime.h"

namespace kavrel::client::auth {

std::expected<std::string, std::string> adopt_external_token_blocking(TokenManager& manager, std::string access_token,
                                                                      std::optional<std::string> refresh_token,
                                                                      std::string token_type) {
  auto task = manager.adopt_external_token(std::move(access_token), std::move(refresh_token), std::move(token_type));
  auto joined = manager.runtime().block_on(std::move(task));
  if (!joined) return std::unexpected(std::string("the sign-in task ended abnormally"));
  if (!*joined) return std::unexpected(joined->error().display());
  return (*joined)->email;
}

}  // namespace kavrel::client::auth
