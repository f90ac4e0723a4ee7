#pragma once
// The dispatcher: the one place where operation names meet code.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"

namespace kavrel::engine {
class Engine;
}  // namespace kavrel::engine

namespace kavrel::ops {

// Runs an operation that invoke has accepted (aliases already resolved): the
// engine-level names are answered here, every other name goes to the handler
// of its domain ("ocr.auto." before "ocr."; "npc." names run as their "game."
// names). The arguments are handed on unchanged; the outcome is returned
// unchanged. A name that no route knows fails with unknown_op.
boost::asio::awaitable<OpResult> dispatch(std::shared_ptr<engine::Engine> engine, std::string name,
                                          json::Value args);

// The "game." operation that serves an older "npc." name, or nothing.
std::optional<std::string_view> legacy_game_name(std::string_view name) noexcept;

}  // namespace kavrel::ops
