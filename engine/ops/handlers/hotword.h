#pragma once
// The hotword operations ("hotword." and their public "vocabulary." aliases):
// the engine's hotword manager (initialised once into the engine's slot), its
// statistics, re-reads and runtime hotwords, and the user's own vocabulary.
// The handler keeps nothing: every effect lands in the manager.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"

namespace kavrel::engine {
class Engine;
}

namespace kavrel::ops::hotword {

// Answers one "hotword." operation; any other name is unknown_op.
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);

}  // namespace kavrel::ops::hotword
