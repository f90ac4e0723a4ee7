#pragma once
// The on-device translation as the router calls it: LocalMt (local_mt.h) in
// the product, scripted translators in tests.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/mt/errors.h"

namespace kavrel::mt {

// A translation with how sure its translator is of it (0 to 1; none: the translator does not say).
struct ScoredTranslation {
  std::string text;
  std::optional<float> confidence;
};

class LocalTranslator {
 public:
  virtual ~LocalTranslator() = default;
  // translate(), with how sure the translator is (by default it does not say).
  virtual boost::asio::awaitable<std::expected<ScoredTranslation, LocalMtError>> translate_scored(std::string text,
                                                                                                std::string source,
                                                                                                std::string target) {
    auto got = co_await translate(std::move(text), std::move(source), std::move(target));
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return ScoredTranslation{std::move(*got), std::nullopt};
  }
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
