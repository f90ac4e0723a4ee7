#pragma once
// The on-device translation model as the router calls it. The model itself
// arrives with a later change: until one is installed the router holds none
// and answers its "not initialized" errors.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/mt/errors.h"

namespace kavrel::mt {

class LocalMt {
 public:
  virtual ~LocalMt() = default;
  // The translation of `text` from `source` into `target`.
  virtual boost::asio::awaitable<std::expected<std::string, LocalMtError>> translate(std::string text,
                                                                                     std::string source,
                                                                                     std::string target) = 0;
};

}  // namespace kavrel::mt
