/*
 * Turns a resource id into the path of a usable installed copy, downloading one when needed.
 * acquire() takes the id's own lock and runs acquire_body(), which looks at the state, may sync
 * the manifest, submits a download, polls until it ends and checks the result. queue_acquire()
 * submits without that lock and without waiting. Both copy the manager's parts out of the slot, so
 * the long steps run with the slot unlocked. AcquiringResourceManager offers the same to the
 * session layer, with plain queries that read a kept copy of the parts.
 */
#include "engine/resources/resource_acquire.h"

#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/log/log.h"
#include "core/runtime/timer.h"
#include "engine/download/download_engine.h"
#include "engine/models/integrity.h"
#include "engine/resources/content_packs.h"
#include "engine/resources/download_check.h"
#include "engine/resources/installed_copies.h"
#include "engine/resources/manifest_fetch.h"
#include "engine/resources/resource_downloads.h"
#include "engine/resources/resource_manager_core.h"
#include "platform/paths/paths.h"

namespace kavrel::resources {

namespace fs = std::filesystem;
namespace rec = ops::records;

namespace acquiring {

using Clock = std::chrono::steady_clock;

// The pause between two looks of wait_for_download at the state; a state that comes and goes
// within it is not seen.
constexpr auto kPoll = std::chrono::milliseconds(500);
// Within this time of a successful sync, sync_for_unknown answers true without syncing, and the
// caller just looks again.
constexpr auto kSyncSpacing = std::chrono::seconds(30);

// One per id ever acquired: held for the whole acquisition; the time the
// last fresh copy landed.
struct IdRecord {
  // The guarded time is none until a first fetched copy lands; acquire() compares it with the
  // start of a waiting request.
  runtime::AsyncMutex<std::optional<Clock::time_point>> lock;
};

// Finds or creates the record of an id. Records are never removed, so all callers of one id share
// one lock for the life of the process. map_lock covers only the lookup; waiting for the id's lock
// happens outside it and does not hold up other ids.
std::shared_ptr<IdRecord> id_lock(const std::string& id) {
  static std::mutex map_lock;
  static std::unordered_map<std::string, std::shared_ptr<IdRecord>> records;
  std::lock_guard guard(map_lock);
  auto& slot = records[id];
  if (!slot) slot = std::make_shared<IdRecord>();
  return slot;
}

// When a manifest sync started by an acquisition last succeeded.
runtime::AsyncMutex<std::optional<Clock::time_point>>& last_sync() {
  static runtime::AsyncMutex<std::optional<Clock::time_point>> record;
  return record;
}

// Drops fractions and turns a negative span into 0: 1.9 s gives 1.
std::uint64_t whole_seconds(Clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool is_in_flight(const StateRecord& s) {
  return std::holds_alternative<rec::StatePending>(s) || std::holds_alternative<rec::StateDownloading>(s) ||
         std::holds_alternative<rec::StateVerifying>(s);
}

// The shared parts of an initialised manager, taken out under a short lock.
boost::asio::awaitable<std::optional<ManagerParts>> parts_of(ResourceManagerSlot& slot) {
  // The copy shares ownership of the parts, so they stay alive for the caller after the guard is
  // gone.
  auto guard = co_await slot.lock();
  co_return *guard;
}

struct Snapshot {
  StateRecord state;
  fs::path path;
};

// Reads state and path in one hold of the slot. Downloads work on the shared core without the
// slot's lock, so the state may already have moved on when the caller looks at it. An error of
// describe_resource is passed on, as acquire_body decides by its kind whether a sync may help.
boost::asio::awaitable<std::expected<Snapshot, AcquireError>> snapshot(const AcquireSpec& spec) {
  auto guard = co_await spec.manager->lock();
  if (!guard->has_value()) co_return std::unexpected(AcquireError::not_initialized());
  const auto& core = *(*guard)->core;
  Snapshot out{core.get_resource(spec.resource_id), {}};
  auto path = core.describe_resource(spec.resource_id);
  if (!path) co_return std::unexpected(AcquireError::from_resource_error(spec.resource_id, path.error()));
  out.path = std::move(*path);
  co_return out;
}

// Whether a new snapshot is worth taking.
boost::asio::awaitable<bool> sync_for_unknown(const AcquireSpec& spec) {
  // Held across the whole sync: callers that arrive meanwhile queue here, then find the new time
  // and return without a sync of their own. Only a success sets the time, so after a failure the
  // next caller tries at once.
  auto since = co_await last_sync().lock();
  // With a sync 12 s ago this returns true; the caller's new snapshot then reads the manifest that
  // sync left.
  if (*since && Clock::now() - **since < kSyncSpacing) co_return true;
  auto parts = co_await parts_of(*spec.manager);
  if (!parts || !parts->sync) co_return false;
  // The sync retries over the network: it runs on the shared parts, not under
  // the slot's lock, so the manager's other users go on meanwhile. A sync that
  // another caller runs (the start-up sync) is waited for: answering before it
  // ends would find the id missing from a manifest that is still on its way.
  if (parts->sync->running())
    KLOG_INFO("[ACQUIRE] a manifest sync is running; {} waits for it before syncing", spec.resource_id);
  auto synced = co_await parts->sync->sync_manifest_after_running();
  // Two levels of result: the outer one fails when the sync did not run, the inner one is empty
  // when nothing was newer. Both an update and "already up to date" count as a sync.
  if (!synced) {
    KLOG_INFO("[ACQUIRE] manifest sync did not run ({})", synced.error().text());
    co_return false;
  }
  *since = Clock::now();
  KLOG_INFO("[ACQUIRE] manifest synced ({})", synced->has_value() ? "updated" : "already up to date");
  co_return true;
}

// Gives the reason why the copy cannot be used, or none when it can. The look at the path comes
// first, then the loader's own test, and the sidecar's sizes only when the caller asked for them.
boost::asio::awaitable<std::optional<std::string>> check_installed(const AcquireSpec& spec, const fs::path& path) {
  if (!path_has_content(path)) co_return path.string() + " is missing or empty";
  // Both the pointer and the function in it may be empty; calling an empty std::function would
  // throw.
  if (spec.loader_check && *spec.loader_check && !(*spec.loader_check)(path))
    co_return path.string() + " does not hold every file its loader opens";
  if (!spec.verify_integrity) co_return std::nullopt;
  auto guard = co_await spec.manager->lock();
  // Without a manager there is nothing to check against, and the copy counts as usable.
  if (!guard->has_value()) co_return std::nullopt;
  if (integrity_failed(*(*guard)->core, spec.resource_id)) co_return std::string("its integrity check failed");
  co_return std::nullopt;
}

// Resets a ready or failed resource and hands it to the downloader.
boost::asio::awaitable<std::expected<void, AcquireError>> submit(const AcquireSpec& spec, const StateRecord& seen) {
  auto parts = co_await parts_of(*spec.manager);
  if (!parts) co_return std::unexpected(AcquireError::not_initialized());
  const auto& id = spec.resource_id;
  // Going back to Available first means that a copy found unusable no longer reads as Ready even
  // if the submission fails early. Outdated is deliberately not reset: download_resource needs to
  // see it, or it would mark a bundled copy Ready instead of fetching the upgrade.
  if (std::holds_alternative<rec::StateReady>(seen) || std::holds_alternative<rec::StateError>(seen)) {
    auto reset = co_await parts->core->set_state(id, rec::StateAvailable{});
    if (!reset) co_return std::unexpected(AcquireError::from_resource_error(id, reset.error()));
  }
  // The address request may go to the service and retry: not under the slot's lock.
  auto submitted = co_await download_resource(*parts->core, *parts->urls, parts->engine.get(), id);
  if (!submitted) co_return std::unexpected(AcquireError::from_resource_error(id, submitted.error()));
  KLOG_INFO("[ACQUIRE] queued {}", id);
  co_return std::expected<void, AcquireError>{};
}

bool withdrawn(const AcquireSpec& spec) { return spec.withdrawn && spec.withdrawn->is_cancelled(); }

AcquireError withdrawal_error(const AcquireSpec& spec) {
  return AcquireError::from_resource_error(spec.resource_id, ResourceError::cancelled());
}

// Polls the state until it is Ready, an error, or too old. It waits for whatever download is under
// way, no matter who submitted it. Leaving early by withdrawal or timeout ends only the wait;
// nothing here cancels the download.
boost::asio::awaitable<std::expected<void, AcquireError>> wait_for_download(const AcquireSpec& spec) {
  const auto& id = spec.resource_id;
  const auto started = Clock::now();
  auto progress_at = started;
  std::string last_signature;
  for (;;) {
    // How the sleep ended does not matter; the token is asked again right after it.
    if (spec.withdrawn) {
      (void)co_await runtime::sleep(kPoll, *spec.withdrawn);
      if (withdrawn(spec)) co_return std::unexpected(withdrawal_error(spec));
    } else {
      co_await runtime::sleep(kPoll);
    }
    StateRecord state;
    {
      // The scope releases the slot before the next sleep, so polling does not keep other users
      // out.
      auto guard = co_await spec.manager->lock();
      if (!guard->has_value()) co_return std::unexpected(AcquireError::not_initialized());
      state = (*guard)->core->get_resource(id);
    }
    const auto text = rec::to_string(state);
    const auto* downloading = std::get_if<rec::StateDownloading>(&state);
    // While downloading, only the byte count tells progress: 4096 bytes at two polls in a row is
    // no progress, even if the reported speed changed. In other states a change of the state's
    // text counts.
    auto signature = downloading ? "downloading:" + std::to_string(downloading->downloaded_bytes) : text;
    const auto now = Clock::now();
    if (signature != last_signature) {
      last_signature = std::move(signature);
      progress_at = now;
    }
    if (std::holds_alternative<rec::StateReady>(state)) co_return std::expected<void, AcquireError>{};
    if (const auto* error = std::get_if<rec::StateError>(&state))
      co_return std::unexpected(AcquireError::download_failed(id, error->message, error->recoverable));
    // A queued resource is measured from the start of the wait, anything else from its last
    // progress. Leaving the queue changes the signature and so restarts progress_at, which keeps
    // queueing time out of the stall limit. With a stall limit of 60 s, bytes unchanged for 61 s
    // end the wait. A resource that drops back to Available falls under the stall limit too, so
    // the loop still ends.
    const bool over = std::holds_alternative<rec::StatePending>(state) ? now - started > spec.queue_wait_cap
                                                                       : now - progress_at > spec.stall_timeout;
    if (over) co_return std::unexpected(AcquireError::timeout(id, whole_seconds(now - progress_at), text));
  }
}

// Runs with the id's lock held by acquire(). One call submits at most one download, and a copy
// that fails its check afterwards is reported rather than fetched again, so a broken release
// cannot cause a loop.
boost::asio::awaitable<std::expected<AcquireOutcome, AcquireError>> acquire_body(const AcquireSpec& spec,
                                                                                  bool force) {
  const auto& id = spec.resource_id;
  // A copy whose files were removed meanwhile stops counting as installed before it is looked at.
  if (auto parts = co_await parts_of(*spec.manager)) {
    auto forgetting = forget_gone_copies(*parts, nullptr, id);
    (void)co_await std::move(forgetting);
  }
  auto first = co_await snapshot(spec);
  // Only these two errors can be cured by a newer manifest; any other is returned as it is.
  if (!first && spec.sync_manifest_if_unknown &&
      (first.error().kind == AcquireError::Kind::ManifestNotAvailable ||
       first.error().kind == AcquireError::Kind::NotFoundInManifest)) {
    KLOG_INFO("[ACQUIRE] {} is not in the cached manifest; syncing before retrying", id);
    // When the sync fails, `first` keeps its error and the next test returns it.
    if (co_await sync_for_unknown(spec)) first = co_await snapshot(spec);
  }
  if (!first) co_return std::unexpected(first.error());

  // Stays true for all states but a usable Ready copy and a download under way; an Outdated or
  // failed resource is therefore submitted as well.
  bool download = true;
  if (std::holds_alternative<rec::StateReady>(first->state)) {
    if (force) {
      KLOG_INFO("[ACQUIRE] {}: fresh copy requested over the installed one", id);
    } else {
      auto reason = co_await check_installed(spec, first->path);
      // `fetched` is false here, so acquire() does not record a fresh copy.
      if (!reason) co_return AcquireOutcome{first->path, false};
      KLOG_WARN("[ACQUIRE] {} is marked Ready but {}; downloading again", id, *reason);
    }
  } else if (is_in_flight(first->state)) {
    KLOG_INFO("[ACQUIRE] {} is already on its way ({}); waiting for it", id, rec::to_string(first->state));
    // Applies to a forced request too: the transfer already running serves as its fresh copy.
    download = false;
  }
  if (download) {
    auto submitted = co_await submit(spec, first->state);
    if (!submitted) co_return std::unexpected(submitted.error());
  }
  // Needed even when submit() settled the matter at once, as for a bundled resource marked Ready:
  // the first poll then ends the wait.
  auto waited = co_await wait_for_download(spec);
  if (!waited) co_return std::unexpected(waited.error());
  // The path is read anew, since a sync meanwhile may have changed the entry it comes from.
  auto last = co_await snapshot(spec);
  if (!last) co_return std::unexpected(last.error());
  auto reason = co_await check_installed(spec, last->path);
  if (reason) {
    KLOG_WARN("[ACQUIRE] {} installed but {}", id, *reason);
    co_return std::unexpected(AcquireError::incomplete(id, last->path));
  }
  co_return AcquireOutcome{last->path, true};
}

}  // namespace acquiring

using acquiring::Clock;

// Blocks the calling thread while a sync started by an acquisition is running, because that sync
// holds this lock to its end.
void forget_acquire_sync_time() { *acquiring::last_sync().lock_blocking() = std::nullopt; }

// Answers false only when the path is known to be missing or empty. Anything that cannot be
// examined counts as content, so an access error does not start a new download.
bool path_has_content(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  // A missing path may show in the error code or in the type; both lead to false.
  if (status.type() == fs::file_type::not_found) return false;
  if (fs::is_regular_file(status)) {
    const auto size = fs::file_size(path, ec);
    return ec || size != 0;
  }
  if (fs::is_directory(status)) {
    fs::directory_iterator it(path, ec);
    if (ec) return true;
    // One entry is enough, so a folder that holds nothing but an empty folder has content.
    return it != fs::directory_iterator();
  }
  return true;
}

// Compares sizes and does not read contents, so a changed file of the same length passes. Whatever
// prevents the comparison counts as intact; only a proven mismatch asks for a new download. For
// native code whose manifest entry carries a contents signature, the sidecar's signature must also
// equal it.
bool integrity_failed(const ResourceManagerCore& core, const std::string& id) {
  if (!validate_resource_id(id)) return false;
  const auto manifest = core.manifest();
  if (!manifest) return false;
  const auto entry = manifest->resources.find(id);
  if (entry == manifest->resources.end()) return false;
  if (packs::served_by_installed_pack(core, id)) return false;
  const auto path = core.storage_layout(entry->second);
  auto record = models::integrity::read_sidecar(path);
  if (!record) {
    KLOG_WARN("[INTEGRITY] Could not read sidecar for {} at {}: {} (not treating as corrupt)", id, path.string(),
              record.error().text());
    return false;
  }
  if (!*record) return false;
  auto sizes = models::integrity::verify_sizes(**record, path);
  if (!sizes) {
    KLOG_WARN("[INTEGRITY] {} failed size verification at {}: {}", id, path.string(), sizes.error().text());
    return true;
  }
  // Native code whose seal lacks the service's signature of its contents (sealed
  // before the service signed them) cannot load: it is fetched again.
  if (is_native_code(entry->second) && entry->second.contents_signature &&
      (*record)->signature != entry->second.contents_signature) {
    KLOG_WARN("[INTEGRITY] {} at {} is sealed without the service's signature of its contents", id, path.string());
    return true;
  }
  return false;
}

boost::asio::awaitable<std::expected<AcquireOutcome, AcquireError>> acquire(AcquireSpec spec) {
  // Taken before the wait for the lock, so that a copy that landed during the wait can be told
  // from an older one.
  const auto started = Clock::now();
  auto record = acquiring::id_lock(spec.resource_id);
  runtime::AsyncMutex<std::optional<Clock::time_point>>::Guard held;
  // Refuses only when another acquire() holds this id. A download queued through queue_acquire
  // does not hold the lock, and is waited for instead.
  if (spec.skip_if_in_flight) {
    auto tried = record->lock.try_lock();
    if (!tried) co_return std::unexpected(AcquireError::already_acquiring(spec.resource_id));
    held = std::move(*tried);
  } else {
    held = co_await record->lock.lock();
  }
  // Withdrawn while it waited for its turn: nothing more to do.
  if (acquiring::withdrawn(spec)) co_return std::unexpected(acquiring::withdrawal_error(spec));
  bool force = spec.force_redownload;
  // A request started at 10 s that finds a copy landed at 14 s drops its force; a copy landed at 8
  // s leaves it set. Without force the installed copy is still checked by acquire_body.
  if (force && *held && **held >= started) {
    KLOG_INFO("[ACQUIRE] {}: a fresh copy landed while this request waited; not fetching again", spec.resource_id);
    force = false;
  }
  auto result = co_await acquiring::acquire_body(spec, force);
  // Stored while the id's lock is still held, so the next waiter sees it.
  if (result && result->fetched) *held = Clock::now();
  co_return result;
}

boost::asio::awaitable<std::expected<QueueOutcome, AcquireError>> queue_acquire(
    std::shared_ptr<ResourceManagerSlot> slot, std::string id) {
  auto parts = co_await acquiring::parts_of(*slot);
  if (!parts) co_return std::unexpected(AcquireError::not_initialized());
  // A copy whose files were removed meanwhile is not ready: it is fetched again.
  auto forgetting = forget_gone_copies(*parts, nullptr, id);
  (void)co_await std::move(forgetting);
  // Error and Outdated pass both tests and are submitted, without the reset that submit() makes.
  const auto state = parts->core->get_resource(id);
  if (std::holds_alternative<rec::StateReady>(state)) co_return QueueOutcome::AlreadyReady;
  if (acquiring::is_in_flight(state)) co_return QueueOutcome::AlreadyInProgress;
  // Only its error is used: an id the core cannot describe is refused before anything is
  // submitted.
  auto info = parts->core->resource_info(id);
  if (!info) co_return std::unexpected(AcquireError::from_resource_error(id, info.error()));
  // Never waits for the transfer itself: the downloader runs it in the background.
  auto submitted = co_await download_resource(*parts->core, *parts->urls, parts->engine.get(), id);
  if (!submitted) co_return std::unexpected(AcquireError::from_resource_error(id, submitted.error()));
  KLOG_INFO("[ACQUIRE] queued {} in the background", id);
  co_return QueueOutcome::Queued;
}

boost::asio::awaitable<std::expected<bool, AcquireError>> acquire_in_background(
    std::shared_ptr<ResourceManagerSlot> slot, std::string id) {
  auto queued = co_await queue_acquire(std::move(slot), std::move(id));
  if (!queued) co_return std::unexpected(queued.error());
  co_return *queued == QueueOutcome::Queued;
}

boost::asio::awaitable<std::optional<rec::ResourceState>> current_state(std::shared_ptr<ResourceManagerSlot> slot,
                                                                         std::string id) {
  auto guard = co_await slot->lock();
  if (!guard->has_value()) co_return std::nullopt;
  co_return (*guard)->core->get_resource(id);
}

// ---- the session layer's interface ----

boost::asio::awaitable<std::expected<fs::path, AcquireError>> AcquiringResourceManager::acquire(
    AcquireRequest request) {
  AcquireSpec spec;
  spec.resource_id = std::move(request.id);
  spec.stall_timeout = request.stall_timeout;
  // With no cap given, the limit is a span no wait can exceed, so time in the queue never ends the
  // wait.
  spec.queue_wait_cap = request.queue_wait_cap ? std::chrono::nanoseconds(*request.queue_wait_cap)
                                               : std::chrono::nanoseconds::max();
  spec.manager = slot_;
  // An empty `ready` leaves loader_check null, and check_installed skips that step.
  // verify_integrity stays false here; sizes are asked for through failed_size_check instead.
  if (request.ready)
    spec.loader_check =
        std::make_shared<const std::function<bool(const fs::path&)>>(std::move(request.ready));
  spec.force_redownload = request.force_fresh;
  spec.sync_manifest_if_unknown = true;
  spec.withdrawn = std::move(request.withdrawn);
  // The namespace is needed: the bare name would find this class's own acquire.
  auto got = co_await resources::acquire(std::move(spec));
  if (!got) co_return std::unexpected(got.error());
  co_return got->path;
}

boost::asio::awaitable<std::expected<bool, AcquireError>> AcquiringResourceManager::acquire_in_background(
    std::string id) {
  co_return co_await resources::acquire_in_background(slot_, std::move(id));
}

boost::asio::awaitable<std::expected<QueueOutcome, AcquireError>> AcquiringResourceManager::queue_acquire(
    std::string id) {
  co_return co_await resources::queue_acquire(slot_, std::move(id));
}

boost::asio::awaitable<std::optional<ResourceState>> AcquiringResourceManager::is_ready(std::string id) {
  auto state = co_await current_state(slot_, std::move(id));
  // An empty slot and an id without a state give the same answer.
  if (!state || std::holds_alternative<rec::StateUnknown>(*state)) co_return std::nullopt;
  co_return port_state(*state);
}

boost::asio::awaitable<bool> AcquiringResourceManager::failed_size_check(std::string id) {
  auto guard = co_await slot_->lock();
  if (!guard->has_value()) co_return false;
  co_return integrity_failed(*(*guard)->core, id);
}

std::optional<ManagerParts> AcquiringResourceManager::parts_now() const {
  {
    // Released before the slot is waited for, so queries that already have their answer are not
    // delayed by one that does not.
    std::lock_guard held(seen_lock_);
    if (seen_) return seen_;
  }
  // A moment: the slot is only ever held for a copy or a look.
  auto guard = slot_->lock_blocking(std::chrono::milliseconds(50));
  // Neither a slot that stayed busy nor an empty one is remembered, so the next query tries again.
  if (!guard || !(*guard)->has_value()) return std::nullopt;
  std::optional<ManagerParts> parts = **guard;
  std::lock_guard held(seen_lock_);
  // Two queries may both get here; they store the same parts, because the slot is filled only
  // once.
  seen_ = parts;
  return parts;
}

std::optional<ResourceRecord> AcquiringResourceManager::get_resource(std::string_view id) const {
  const auto parts = parts_now();
  if (!parts) return std::nullopt;
  const auto& core = *parts->core;
  const auto state = core.get_resource(id);
  if (std::holds_alternative<rec::StateUnknown>(state)) return std::nullopt;
  // The path is filled in only for a Ready resource, and stays none when the core cannot give one.
  ResourceRecord out{std::string(id), port_state(state), std::nullopt};
  if (std::holds_alternative<rec::StateReady>(state))
    if (auto path = core.describe_resource(id)) out.installed_path = std::move(*path);
  return out;
}

bool AcquiringResourceManager::listed(std::string_view id) const {
  const auto parts = parts_now();
  if (!parts) return false;
  const auto manifest = parts->core->manifest();
  if (manifest && manifest->resources.contains(std::string(id))) return true;
  // Reached without a manifest, or when the manifest no longer names the id: a resource the store
  // still knows stays listed.
  return !std::holds_alternative<rec::StateUnknown>(parts->core->get_resource(id));
}

bool AcquiringResourceManager::catalogue_known() const {
  const auto parts = parts_now();
  return parts && parts->core->manifest().has_value();
}

boost::asio::awaitable<void> AcquiringResourceManager::forget_gone_copies() {
  auto parts = co_await acquiring::parts_of(*slot_);
  if (!parts) co_return;
  auto forgetting = resources::forget_gone_copies(*parts, nullptr);
  (void)co_await std::move(forgetting);
}

std::optional<std::vector<LanguagePair>> AcquiringResourceManager::service_pairs() const {
  const auto parts = parts_now();
  if (!parts) return std::nullopt;
  auto manifest = parts->core->manifest();
  if (!manifest) return std::nullopt;
  // Moved out of this call's own copy of the manifest; the cached one keeps its pairs.
  return std::move(manifest->service_pairs);
}

std::optional<CatalogueListing> AcquiringResourceManager::listing(std::string_view id) const {
  const auto parts = parts_now();
  if (!parts) return std::nullopt;
  const auto& core = *parts->core;
  const auto manifest = core.manifest();
  if (!manifest) return std::nullopt;
  const auto entry = manifest->resources.find(std::string(id));
  if (entry == manifest->resources.end()) return std::nullopt;
  // An installed resource that the manifest does not name has no listing, since name and folder
  // come from its entry.
  CatalogueListing out{entry->second.display_name, core.storage_layout(entry->second), core.copy_gone(id)};
  // Still marked installed, with its files gone: no one has looked since they went.
  if (!out.removed) out.removed = installed_copy_gone(core, id, bundle_places(platform::PathEnv::from_process()));
  return out;
}

}  // namespace kavrel::resources
