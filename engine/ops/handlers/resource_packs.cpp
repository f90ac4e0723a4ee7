#include "engine/ops/handlers/resource_packs.h"

#include <array>
#include <string>

#include "engine/ops/handlers/handler.h"

namespace kavrel::ops::resource_packs {

namespace {

constexpr std::array<std::string_view, 4> kNames = {"resource.set_owned_slots", "resource.reload_slots",
                                                    "resource.ensure_game", "resource.prefetch_startup"};

}  // namespace

bool serves(std::string_view name) noexcept {
  for (const auto n : kNames)
    if (n == name) return true;
  return false;
}

boost::asio::awaitable<OpResult> handle(const json::Value& /*args*/, std::shared_ptr<engine::Engine> /*engine*/,
                                        std::string_view name) {
  if (!serves(name)) co_return std::unexpected(OpError::unknown_op(name));
  co_return std::unexpected(service_not_built(name, "content-pack"));
}

}  // namespace kavrel::ops::resource_packs
