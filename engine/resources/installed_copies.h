#pragma once
// Whether what the state table calls installed is still on the disk. A player
// may delete the data folder (or a model's folder) while the engine runs: a
// resource whose installed files are gone is no longer installed but Available,
// so that the host shows it as not installed, and it is downloaded again at once.
// A watch looks at the installed folders every few seconds, so that a lost data
// folder is noticed while the session goes on with the models it holds.
//
// A resource served by a copy in the application bundle or by an installed
// content pack is not judged here (its files are not the manager's), and one
// without a manifest entry cannot be located, so it is left as it is.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/async_mutex.h"
#include "core/runtime/cancellation.h"
#include "engine/resources/bundle_copies.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::resources {

class ResourceManagerCore;
struct ManagerParts;
using ResourceManagerSlot = runtime::AsyncMutex<std::optional<ManagerParts>>;

// How often the watch looks at the installed folders.
inline constexpr std::chrono::seconds kInstalledCopiesLook{2};

// Why the installed copy of the resource `id` (Ready, or installed at another version than the
// catalogue's) is gone: its folder is missing or empty, or, with `files`, a file its seal records
// is missing or has another size. None while it is there, and for a resource that is not
// installed or not the manager's to judge. Reads the file system only.
std::optional<std::string> installed_copy_gone(const ResourceManagerCore& core, std::string_view id,
                                               const BundlePlaces& places, bool files = true);

// Every installed resource (only `id`, when given) whose installed copy is gone becomes
// Available: saved, told to the host with "resource:state-changed", and remembered with its
// reason (ResourceManagerCore::copy_gone); its download is queued again at once, so that what the
// engine had installed is back on the disk without waiting for a start or a look at the models
// (a crash meanwhile costs no model). The file checks run on the blocking pool of `rt`, or on the
// calling thread without one (a few status reads a resource). The ids changed.
boost::asio::awaitable<std::vector<std::string>> forget_gone_copies(const ManagerParts& parts, runtime::Runtime* rt,
                                                                    std::optional<std::string> id = std::nullopt);

// Looks at the folders of the installed resources of the manager in `slot` every `period` (on
// the blocking pool of `rt`) until `stop` is cancelled or the slot is gone; once one is missing
// or empty, forget_gone_copies runs over them all. Nothing is looked at while the slot is empty.
boost::asio::awaitable<void> watch_installed_copies(std::weak_ptr<ResourceManagerSlot> slot, runtime::Runtime& rt,
                                                    std::chrono::steady_clock::duration period,
                                                    runtime::CancellationToken stop);

}  // namespace kavrel::resources
