#pragma once
// A service token provider that always answers the same token (or none).

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/auth/service_token.h"

namespace kavrel::testing {

class FixedProvider final : public auth::ServiceTokenProvider {
 public:
  explicit FixedProvider(std::optional<std::string> token) : token_(std::move(token)) {}
  boost::asio::awaitable<std::optional<std::string>> service_token() const override { co_return token_; }

 private:
  std::optional<std::string> token_;
};

}  // namespace kavrel::testing
