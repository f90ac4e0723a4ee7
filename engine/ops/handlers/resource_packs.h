#pragma once
// The "resource." operations that mostly drive other engine services: the
// content-pack slots the host owns, their reload, a game's resources and the
// start-up prefetch. The resource handler forwards these names here.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"

namespace kavrel::engine {
class Engine;
}

namespace kavrel::ops::resource_packs {

// "resource.set_owned_slots", "resource.reload_slots", "resource.ensure_game"
// and "resource.prefetch_startup".
bool serves(std::string_view name) noexcept;

boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);

}  // namespace kavrel::ops::resource_packs
