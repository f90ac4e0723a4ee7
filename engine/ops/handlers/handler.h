#pragma once
// What every domain handler shares: its shape, and the answer of a domain
// whose service is not part of this build yet.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/op_error.h"
#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"

namespace kavrel::engine {
class Engine;
}  // namespace kavrel::engine

namespace kavrel::ops {

// A domain handler: the argument document, the engine and the full operation
// name (never an alias). It answers every name of its prefix that the
// operation table holds and fails with unknown_op for any other name. The
// caller keeps `args` and `name` alive until the handler completes.
using Handler = boost::asio::awaitable<OpResult> (*)(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                                      std::string_view name);

// The names a domain serves: table names that begin with `prefix` and not
// with `excluded_prefix` (empty: nothing excluded).
struct Domain {
  std::string_view prefix;
  std::string_view excluded_prefix;
  // What the user would call the service, for messages.
  std::string_view service;
};

// True when `name` is a table name (hidden rows included) that `domain` serves.
bool serves(const Domain& domain, std::string_view name) noexcept;

// not_ready "{name}: the {service} service is not installed in this engine": the call
// reached a domain without the engine (or the part of it) that serves it, as a caller
// of the dispatcher without an engine does.
OpError service_not_installed(std::string_view name, std::string_view service);

// The answer of a domain whose service is not installed: service_not_installed for a
// name it serves, unknown_op for any other.
OpResult answer_not_installed(const Domain& domain, std::string_view name);

}  // namespace kavrel::ops
