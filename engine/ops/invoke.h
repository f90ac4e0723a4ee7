#pragma once
// The entry of every call of the engine's JSON operation interface.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"

namespace kavrel::engine {
class Engine;
}  // namespace kavrel::engine

namespace kavrel::ops {

// Runs the operation `name` with the argument document `args` (null when the
// host gave none):
//   - a name that is not in the operation table, or whose row is hidden,
//     fails with unknown_op "unknown operation '{name}'" (the name as given);
//   - a row that takes no arguments applies expect_no_args first;
//   - an alias runs its target name with the same arguments; for
//     "screen.recognize" the members "engine" and "modelVersion" are removed
//     from an object reply;
//   - otherwise the dispatcher's outcome is returned unchanged.
// Takes no lock and keeps no state; any number of calls may run at once. The
// engine may be null while no handler that needs it is built.
boost::asio::awaitable<ops::OpResult> invoke(std::shared_ptr<engine::Engine> engine, std::string name,
                                             json::Value args);

namespace detail {
// The one adjustment invoke makes to a reply: when the name as called is
// "screen.recognize" and the reply is an object, its members "engine" and
// "modelVersion" are removed. Errors and other names pass unchanged.
void adjust_reply(std::string_view invoked, OpResult& result);
}  // namespace detail

}  // namespace kavrel::ops
