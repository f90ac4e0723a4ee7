#pragma once
// What the host's resource operations ask of an initialised manager beyond
// its core: checking what was installed, the storage figures, forgetting the
// states of resources the manifest no longer lists, cancelling a download and
// a vetted download address. All of them work on a core the caller keeps
// alive; none holds a lock of the manager across a wait.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/contract/enums.h"
#include "core/crypto/minisign.h"
#include "engine/resources/resource_error.h"
#include "engine/resources/resource_manager_core.h"
#include "network/http_client.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::download {
class DownloadEngine;
}

namespace kavrel::resources {

class ResourceManagerCore;
class UrlManager;
class TokenSource;
struct ManagerParts;

// What the engine hands every resource manager it builds.
struct ManagerServices {
  // What the manager's clients (service API, downloads) are built from; none:
  // the engine's default client.
  std::optional<network::ClientBuilder> http;
  // The key that signs manifests and native code; none: the build's key.
  std::optional<crypto::PublicKey> signing_key;
  // The engine's folders; none: as the process's environment places them.
  std::optional<ManagerFolders> folders;
};

// A manager for `config`, not started: its core over the engine's folders,
// the address manager, the manifest client and sync, and the download handler
// (the downloader is made by start-up). Fails only when no HTTP client can be
// built for it.
std::expected<ManagerParts, ResourceError> build_manager(ResourceManagerConfig config, runtime::Runtime& rt,
                                                         const ManagerServices& services);

// The total size of every file below `folder`; the first entry that cannot be
// listed or read ends it with the I/O error.
std::expected<std::uint64_t, ResourceError> dir_size(const std::filesystem::path& folder);

struct StorageUsage {
  std::uint64_t total_bytes = 0;
  // Only the categories that were measured.
  std::map<ops::ResourceCategory, std::uint64_t> by_category;
  std::size_t resource_count = 0;
  // What unfinished downloads hold (not part of the total).
  std::uint64_t partial_bytes = 0;
};

// Measures the resource folders, the engine's model and data folders and
// every storage role's folder; a folder that does not exist is skipped, one
// that cannot be measured fails the whole figure.
boost::asio::awaitable<std::expected<StorageUsage, ResourceError>> storage_usage(runtime::Runtime& rt,
                                                                               const ResourceManagerCore& core);

// Checks what is installed for `id` against what was recorded when it was
// installed: a folder against its integrity record (every recorded file's
// digest, and nothing unrecorded beside them), a single file against the
// manifest's SHA-256 (letter case ignored). Moves the resource to Verifying
// (with progress, "resource:verification-progress"), then to Ready, or to
// Error (not recoverable) with the first failure, which is returned.
boost::asio::awaitable<std::expected<void, ResourceError>> verify_resource(runtime::Runtime& rt,
                                                                         std::shared_ptr<ResourceManagerCore> core,
                                                                         std::string id);

// Forgets the state of every resource the manifest does not list (all of
// them without a manifest): from the state file first, one by one, then from
// memory. No file is deleted. The ids forgotten; the first state that cannot
// be removed from the file ends it (those before stay removed from the file).
boost::asio::awaitable<std::expected<std::vector<std::string>, ResourceError>> cleanup_unused(
    ResourceManagerCore& core);

// Cancels the resource's queued or running download (the downloader then
// records the cancellation). Without one: the invalid-state error naming the
// resource's current state.
boost::asio::awaitable<std::expected<void, ResourceError>> cancel_download(ResourceManagerCore& core,
                                                                          download::DownloadEngine* engine,
                                                                          std::string id);

// A download address for the manifest entry of `id`, vetted as a submission
// would vet it. The resource's state is not changed.
boost::asio::awaitable<std::expected<std::string, ResourceError>> vetted_download_url(const ResourceManagerCore& core,
                                                                                    UrlManager& urls,
                                                                                    std::string id);

}  // namespace kavrel::resources
