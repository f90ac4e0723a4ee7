#pragma once
// The on-device translation as the router calls it: LocalMt (local_mt.h) in
// the product, scripted translators in tests.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/mt/errors.h"

namespace kavrel::mt {

class LocalTranslator {
 public:
  virtual ~LocalTranslator() = default;
  // The translation of `text` from `source` into `target`.
  virtual boost::asio::awaitable<std::expected<std::string, LocalMtError>> translate(std::string text,
                                                                                     std::string source,
                                                                                     std::string target) = 0;
  // Whether it can translate now. A service that follows the model folders answers what is on
  // disk at this moment, so a model installed while a session runs serves its next text.
  virtual bool ready() const { return true; }
  // Whether it translates `source` into `target` now (by default: whenever it is ready).
  virtual bool translates(std::string_view source, std::string_view target) const {
    (void)source;
    (void)target;
    return ready();
  }
};

}  // namespace kavrel::mt
