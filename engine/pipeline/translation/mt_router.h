#pragma once
// The translation router as the pipeline's translation client reaches it.
// The router itself (model choice, cache, cloud fallback) is another
// service; until it is part of the build, unavailable_router() stands in for
// it and refuses every request with its "not available" text.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.h"

namespace kavrel::pipeline::translation {

struct RouterRequest {
  std::string text;
  std::string source;
  std::string target;
  std::optional<std::string> domain;
  // Handed to the router unchanged.
  std::uint64_t tag = 0;
};

struct RouterAnswer {
  std::string translated_text;
  std::string processing_mode;
  std::optional<std::string> domain_used;
  // Usage count of this translation, forwarded to the usage observer.
  std::uint64_t count = 0;
  // The router reported the usage itself.
  bool already_reported = false;
};

// The router's failure, as its display text ("Service temporarily unavailable").
struct RouterError {
  std::string text;
};

class MtRouter {
 public:
  virtual ~MtRouter() = default;
  // Ends early when `cancel` is cancelled (the caller then ignores the answer).
  virtual boost::asio::awaitable<std::expected<RouterAnswer, RouterError>> translate(
      RouterRequest request, runtime::CancellationToken cancel) = 0;
};

// "translation: the translation router service is unavailable in this build".
std::string router_unavailable_text();

// A router that refuses every request with router_unavailable_text().
std::shared_ptr<MtRouter> unavailable_router();

}  // namespace kavrel::pipeline::translation
