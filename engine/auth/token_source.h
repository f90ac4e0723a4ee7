#pragma once
// The bearer token of an engine's requests to the service, and whether the
// host has a signed-in user.
//
// With no credential or an "oauth" credential (host-token mode) the token is
// the user's access token that the host pushes and refreshes; with an API key
// (service-token mode) it is the engine's own service token from the sign-in.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/auth/service_token.h"
#include "engine/auth/sign_in.h"

namespace kavrel::host {
class HostHooks;
}
namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::auth {

class HostTokenSource final : public UserTokenSource,
                              public ServiceTokenProvider,
                              public std::enable_shared_from_this<HostTokenSource> {
 public:
  HostTokenSource(std::shared_ptr<host::HostHooks> hooks, runtime::Runtime& runtime, SignIn& sign_in);

  // Stores the host's access token (empty counts as none); true when it changed.
  bool store(std::optional<std::string> token);
  // The stored host access token.
  std::optional<std::string> stored() const;

  boost::asio::awaitable<std::optional<std::string>> access_token() const;
  std::optional<std::string> access_token_now() const;
  // Host-token mode: asks the host ("tokens.refresh") for a new access token. Service-token
  // mode: a throttled exchange. True when a token is held afterwards.
  boost::asio::awaitable<bool> refresh();
  bool has_token() const { return access_token_now().has_value(); }
  std::optional<std::string> user_id() const { return std::nullopt; }
  // The current token was refused by the service.
  void invalidate();

  std::optional<std::string> current_user_token() const override { return access_token_now(); }
  bool is_live() const override;
  // The service-token slot's view: the same token as access_token().
  boost::asio::awaitable<std::optional<std::string>> service_token() const override { return access_token(); }
  bool provider_live() const override { return is_live(); }
  boost::asio::awaitable<bool> refresh_service_token() override { co_return co_await refresh(); }
  void service_token_rejected() override { invalidate(); }

 private:
  bool service_token_mode() const { return sign_in_.credential_kind() == CredentialKind::ApiKey; }

  const std::shared_ptr<host::HostHooks> hooks_;
  runtime::Runtime& runtime_;
  SignIn& sign_in_;
  mutable std::shared_mutex lock_;
  std::optional<std::string> token_;
};

}  // namespace kavrel::auth
