#pragma once
// What the content packs need of the signed-in account: who it is, a token to
// sign requests with, and a forced refresh when the service refused a token.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kavrel::client::auth {

class PackAccount {
 public:
  virtual ~PackAccount() = default;
  // The signed-in user's id, or none.
  virtual std::optional<std::string> user_id() const = 0;
  // A usable access token, or none when no request can be signed.
  virtual boost::asio::awaitable<std::optional<std::string>> access_token() = 0;
  // Forces a refresh; true when a valid token is held afterwards.
  virtual boost::asio::awaitable<bool> force_refresh() = 0;
};

}  // namespace kavrel::client::auth
