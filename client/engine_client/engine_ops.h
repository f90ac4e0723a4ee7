#pragma once
// The interface through which the content-pack slots call engine operations.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json/op_error.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::engine_client {

using OpResult = std::expected<json::Value, ops::OpError>;

class EngineOps {
 public:
  virtual ~EngineOps() = default;
  virtual boost::asio::awaitable<OpResult> call(std::string op, json::Value args) = 0;
};

}  // namespace kavrel::client::engine_client
