#pragma once
// The development operations ("dev."): the developer recording of a session,
// a mock translation message for testing a user interface without audio, and
// a game's content-pack sync on demand. Their names are hidden: the
// invocation layer refuses them like names that are not in the table, so only
// the dispatcher reaches this handler. A release build (KAVREL_DEV_OPS off)
// compiles none of the bodies, and the handler answers every name as an
// unknown operation.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"

namespace kavrel::engine {
class Engine;
}  // namespace kavrel::engine

namespace kavrel::ops::dev {

// True when this build carries the bodies of the development operations.
bool built() noexcept;

// The handler of the "dev." names; any other name, and every name in a
// release build, fails with unknown_op.
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);

}  // namespace kavrel::ops::dev
