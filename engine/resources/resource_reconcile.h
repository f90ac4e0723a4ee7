#pragma once
// The resource manager's start-up work, run once by "resource.initialize"
// after the manager is built: it opens the store and takes over what it holds,
// brings the states into agreement with what is on disk and with what a
// previous run left half done, and starts the downloader. Every step after
// the store is opened is best effort: a failure is logged and start-up goes on.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "engine/resources/resource_error.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::resources {

struct ManagerParts;
struct ManagerServices;

// `parts` holds the core, the address manager, the manifest sync and the
// download handler, and no download engine: start-up creates and starts it
// (`parts.engine`) with a client built from `services.http`. Fails only when
// the store cannot be opened ("Failed to create store dir: ..."); the caller
// then drops the manager.
boost::asio::awaitable<std::expected<void, ResourceError>> initialize_manager(ManagerParts& parts,
                                                                              runtime::Runtime& rt,
                                                                              const ManagerServices& services);

// True while the installed application bundle still serves any of its
// resources (a copy the bundle migration has not made durable yet). Moves,
// creates and deletes nothing.
bool bundle_still_serving();

}  // namespace kavrel::resources
