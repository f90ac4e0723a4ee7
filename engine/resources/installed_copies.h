#pragma once
// Whether what the state table calls installed is still on the disk. A player
// may delete the data folder (or a model's folder) while the engine runs: a
// resource whose installed files are gone is no longer Ready but Available, so
// that the host shows it as not installed and the next use fetches it again.
//
// A resource served by a copy in the application bundle or by an installed
// content pack is not judged here (its files are not the manager's), and one
// without a manifest entry cannot be located, so it is left as it is.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/resources/bundle_copies.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::resources {

class ResourceManagerCore;
struct ManagerParts;

// Why the installed copy of the Ready resource `id` is gone: its folder is missing or empty, or a
// file its seal records is missing or has another size. None while it is there, and for a
// resource that is not Ready or not the manager's to judge. Reads the file system only.
std::optional<std::string> installed_copy_gone(const ResourceManagerCore& core, std::string_view id,
                                               const BundlePlaces& places);

// Every Ready resource (only `id`, when given) whose installed copy is gone becomes Available:
// saved, told to the host with "resource:state-changed", and remembered with its reason
// (ResourceManagerCore::copy_gone). One the catalogue marks as required (the voice-activity
// model) is needed by every session: its download is queued again at once. The file checks run
// on the blocking pool of `rt`, or on the calling thread without one (a few status reads a
// resource). The ids changed.
boost::asio::awaitable<std::vector<std::string>> forget_gone_copies(const ManagerParts& parts, runtime::Runtime* rt,
                                                                    std::optional<std::string> id = std::nullopt);

}  // namespace kavrel::resources
