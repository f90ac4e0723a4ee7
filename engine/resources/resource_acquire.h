#pragma once
// Acquisition: a model loader asks for a resource id and gets the install path
// of a copy it can use now. An unknown id syncs the manifest once; an
// installed copy is checked before it is handed out; otherwise a download is
// submitted and waited for, with a limit on time without progress and on time
// spent queued, and the result is checked again. Acquisitions of one id run
// one after another, so two callers asking at once cause one download.
//
// The manager lives in a slot that stays empty until it is initialised. The
// slot is locked only for short in-memory steps: manifest syncs and address
// requests (which retry over the network) run on shared references taken out
// of it, so no other user of the manager waits for the network.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/contract/resource_records.h"
#include "core/runtime/async_mutex.h"
#include "engine/resources/resource_error.h"
#include "engine/resources/resource_manager.h"

namespace kavrel::download {
class DownloadEngine;
}

namespace kavrel::resources {

class ResourceManagerCore;
class UrlManager;
class ManifestSync;
class ManifestFetcher;
class ResourceDownloadHandler;

// What an initialised manager is made of. `engine` may be null (downloads not
// started yet: submissions record an error); `sync` may be null (no manifest service).
// `fetcher` and `handler`, when present, are what `sync` and `engine` refer to.
struct ManagerParts {
  std::shared_ptr<ResourceManagerCore> core;
  std::shared_ptr<UrlManager> urls;
  std::shared_ptr<download::DownloadEngine> engine;
  std::shared_ptr<ManifestSync> sync;
  std::shared_ptr<ManifestFetcher> fetcher = {};
  std::shared_ptr<ResourceDownloadHandler> handler = {};
};
using ResourceManagerSlot = runtime::AsyncMutex<std::optional<ManagerParts>>;

struct AcquireSpec {
  std::string resource_id;
  // Longest time without progress while the resource is not queued.
  std::chrono::nanoseconds stall_timeout{0};
  // Longest time the resource may stay queued, from the start of the wait.
  std::chrono::nanoseconds queue_wait_cap{0};
  std::shared_ptr<ResourceManagerSlot> manager;
  // True when the installed folder (or file) holds every file the loader opens.
  std::shared_ptr<const std::function<bool(const std::filesystem::path&)>> loader_check;
  bool verify_integrity = false;
  bool force_redownload = false;
  bool sync_manifest_if_unknown = false;
  bool skip_if_in_flight = false;
  // The caller's withdrawal (AcquireRequest::withdrawn).
  std::optional<runtime::CancellationToken> withdrawn;
};

struct AcquireOutcome {
  std::filesystem::path path;
  // True when this call waited for a download (its own or another's).
  bool fetched = false;
};

boost::asio::awaitable<std::expected<AcquireOutcome, AcquireError>> acquire(AcquireSpec spec);
// Submits a download unless the resource is ready or on its way; does not wait.
boost::asio::awaitable<std::expected<QueueOutcome, AcquireError>> queue_acquire(
    std::shared_ptr<ResourceManagerSlot> slot, std::string id);
// True exactly when queue_acquire submitted a download.
boost::asio::awaitable<std::expected<bool, AcquireError>> acquire_in_background(
    std::shared_ptr<ResourceManagerSlot> slot, std::string id);
// None while the slot is empty; Unknown for an id without a state.
boost::asio::awaitable<std::optional<ops::records::ResourceState>> current_state(
    std::shared_ptr<ResourceManagerSlot> slot, std::string id);
// True when the installed copy fails the sizes its sidecar records; no sidecar,
// an unreadable one, an unknown id or a pack-served resource count as intact.
bool integrity_failed(const ResourceManagerCore& core, const std::string& id);
// Forgets when an acquisition last synced the manifest (the record is
// process-wide: tests that run one after another in a process start afresh).
void forget_acquire_sync_time();
// A non-empty file, a folder with an entry (or one that cannot be listed), any
// other kind of file; false for a path that does not exist.
bool path_has_content(const std::filesystem::path& path);

// The session layer's resource interface on an acquiring manager.
class AcquiringResourceManager final : public ResourceManager {
 public:
  explicit AcquiringResourceManager(std::shared_ptr<ResourceManagerSlot> slot) : slot_(std::move(slot)) {}

  boost::asio::awaitable<std::expected<std::filesystem::path, AcquireError>> acquire(AcquireRequest request) override;
  boost::asio::awaitable<std::expected<bool, AcquireError>> acquire_in_background(std::string id) override;
  boost::asio::awaitable<std::expected<QueueOutcome, AcquireError>> queue_acquire(std::string id) override;
  boost::asio::awaitable<std::optional<ResourceState>> is_ready(std::string id) override;
  boost::asio::awaitable<bool> failed_size_check(std::string id) override;
  std::optional<ResourceRecord> get_resource(std::string_view id) const override;
  // The cached manifest names it, or the store holds a record of it.
  bool listed(std::string_view id) const override;
  // A manifest is cached.
  bool catalogue_known() const override;
  // From the cached manifest's entry.
  std::optional<CatalogueListing> listing(std::string_view id) const override;
  std::optional<std::vector<LanguagePair>> service_pairs() const override;
  boost::asio::awaitable<void> forget_gone_copies() override;

 private:
  // The initialised manager's parts for the plain (not awaiting) queries above, which are asked
  // on the runtime's workers too: they never wait there for the slot. A worker that waits for it
  // holds a thread the slot's next holder may need in order to go on and let go; with every
  // worker asking at once (the pages poll the session's readiness), nothing ran again. The slot
  // is filled once and never emptied, so the parts, once seen, are kept; before that a query
  // waits at most a moment for the slot and otherwise answers as before the start-up.
  std::optional<ManagerParts> parts_now() const;

  std::shared_ptr<ResourceManagerSlot> slot_;
  mutable std::mutex seen_lock_;
  mutable std::optional<ManagerParts> seen_;
};

}  // namespace kavrel::resources
