#pragma once
// The domains whose service is not part of this build yet, one row each:
// every operation such a domain serves answers not_ready ("{name}: the
// {service} service is not available in this build"), never a stand-in
// result, and any other name is unknown_op. A domain whose service is built
// loses its row here, and the dispatcher routes its prefix to the domain's
// own handler.

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "engine/ops/handlers/handler.h"

namespace kavrel::ops::not_built {

// The rows: prefix, the longer prefix another row owns, and the service's name in messages.
inline constexpr std::array<Domain, 0> kServices{};

// The handler of row `row`: answer_not_built for that row's domain.
template <std::size_t row>
boost::asio::awaitable<OpResult> handle(const json::Value& /*args*/, std::shared_ptr<engine::Engine> /*engine*/,
                                        std::string_view name) {
  co_return answer_not_built(kServices[row], name);
}

namespace detail {
template <std::size_t... rows>
constexpr std::array<Handler, sizeof...(rows)> handlers(std::index_sequence<rows...>) {
  return {&handle<rows>...};
}
}  // namespace detail

// One handler per row, in the rows' order.
inline constexpr std::array<Handler, kServices.size()> kHandlers =
    detail::handlers(std::make_index_sequence<kServices.size()>{});

// The handler of the row whose prefix is `prefix` exactly; null when no row has it.
constexpr Handler handler_of(std::string_view prefix) noexcept {
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    if (kServices[i].prefix == prefix) return kHandlers[i];
  }
  return nullptr;
}

// The handler of the row that serves names like `name` (its prefix, not its excluded one); null
// when no row does.
constexpr Handler route(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    const Domain& d = kServices[i];
    if (name.starts_with(d.prefix) && (d.excluded_prefix.empty() || !name.starts_with(d.excluded_prefix)))
      return kHandlers[i];
  }
  return nullptr;
}

}  // namespace kavrel::ops::not_built
