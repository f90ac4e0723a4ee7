/*
 * Keeps the resource states and the manifest in memory and mirrors each in a JSON file of its own.
 * A change goes into memory first under that table's lock, then takes a number, and a job run
 * through run_blocking writes the whole file under write_lock, skipping a number lower than the
 * last one written. A failed write therefore returns its error but leaves memory changed. load
 * replaces the states outright, so it belongs before any set_state. Locks nest as states_lock then
 * write_lock, and write_lock then manifest_lock; taking them the other way round could deadlock.
 */
#include "engine/resources/resource_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/fs/private_dir.h"
#include "core/fs/read_file.h"
#include "core/fs/set_aside.h"
#include "core/json/pretty.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "core/runtime/runtime.h"
#include "core/text/utf8.h"
#include "engine/storage/write_atomic.h"

namespace kr = kavrel::resources;
using kavrel::json::field;

// The quoted names are the keys in the file on disk, so renaming one changes the file format.
template <>
struct kavrel::json::Describe<kr::StatesStore> {
  using T = kr::StatesStore;
  static constexpr std::string_view name = "StatesStore";
  static constexpr auto fields = std::tuple{field("schema_version", &T::schema_version), field("states", &T::states)};
};
KAVREL_JSON_DEFINE(kr::StatesStore);

// With no origin known, its key is left out of the file altogether.
template <>
struct kavrel::json::Describe<kr::ManifestStore> {
  using T = kr::ManifestStore;
  static constexpr std::string_view name = "ManifestStore";
  static constexpr auto fields =
      std::tuple{field("schema_version", &T::schema_version), field("manifest", &T::manifest),
                 field("origin", &T::origin).omit_if_none()};
};
KAVREL_JSON_DEFINE(kr::ManifestStore);

namespace kavrel::resources {
namespace {

namespace stdfs = std::filesystem;

// Larger store files are refused unread.
constexpr std::size_t kMaxStoreFileBytes = std::size_t{64} << 20;

// For log lines only: a path may hold bytes that are not UTF-8, so the result must not be used to
// open a file.
std::string shown(const stdfs::path& p) { return text::lossy_utf8(p.native()); }

// Moves an unreadable store file out of the way, so the next save cannot
// overwrite bytes nobody has read.
void keep_aside(const stdfs::path& file, const std::string& why) {
  // When the move fails as well, the file stays where it was and start-up still goes on.
  auto moved = fs::set_aside(file);
  if (moved) {
    KLOG_WARN("[resource] {} could not be read ({}); kept as {}", shown(file), why, shown(*moved));
  } else {
    KLOG_WARN("[resource] {} could not be read ({}) nor kept aside: {}", shown(file), why, moved.error().message());
  }
}

// A progress that is not a finite number would be written as null, which the
// reader refuses, and one such state would make the whole file unreadable at
// the next start: it is kept as 0 instead.
StateRecord finite(StateRecord state) {
  auto fix = [](float& p) {
    if (!std::isfinite(p)) p = 0.0f;
  };
  // The record is a variant; any other state passes through unchanged.
  if (auto* d = std::get_if<ops::records::StateDownloading>(&state)) fix(d->progress);
  if (auto* v = std::get_if<ops::records::StateVerifying>(&state)) fix(v->progress);
  return state;
}

std::string os_reason(const fs::FsError& e) {
  return e.sys_errno != 0 ? std::string(std::strerror(e.sys_errno)) : e.message();
}

}  // namespace

// The state sits behind a shared_ptr because write jobs hold a copy of it and may still run after
// the store is gone. The runtime is kept as a plain pointer and must outlive every save.
ResourceStore::ResourceStore(stdfs::path folder, runtime::Runtime& rt) : shared_(std::make_shared<Shared>()) {
  shared_->folder = std::move(folder);
  shared_->rt = &rt;
}

std::expected<void, ResourceError> ResourceStore::load() {
  // The store's folders are private, like every state folder of the engine.
  if (auto made = fs::create_dirs_private(shared_->folder); !made)
    return std::unexpected(ResourceError::storage("Failed to create store dir: " + os_reason(made.error())));
  // Only damage to the content moves the manifest file aside. A missing file leaves nothing to
  // move, and one that failed to read stays in place, since its bytes may be good. Either way the
  // store opens without a manifest.
  if (auto loaded = load_manifest(); !loaded) {
    const auto kind = loaded.error().kind;
    if (kind == ResourceError::Kind::ManifestParse || kind == ResourceError::Kind::IncompatibleManifestVersion)
      keep_aside(shared_->folder / kManifestFileName, loaded.error().text());
  }
  // A missing file comes back as an empty table, so the else branch means a file that could not be
  // read or parsed, and memory then starts with no states.
  if (auto states = load_states()) {
    std::unique_lock w(shared_->states_lock);
    shared_->states = std::move(*states);
  } else {
    keep_aside(shared_->folder / kStatesFileName, states.error().text());
  }
  KLOG_INFO("ResourceStore initialized at \"{}\"", shown(shared_->folder));
  return {};
}

// Memory is touched only after the whole file has parsed and its version is accepted, so a failure
// leaves the manifest and its origin as they were.
std::expected<void, ResourceError> ResourceStore::load_manifest() {
  const stdfs::path path = shared_->folder / kManifestFileName;
  auto bytes = fs::read_file(path, kMaxStoreFileBytes);
  if (!bytes) {
    // A missing file has its own error kind, which lets load tell a first start from a damaged
    // file.
    if (bytes.error().code == fs::FsErrc::not_found) return std::unexpected(ResourceError::manifest_not_available());
    return std::unexpected(ResourceError::storage("Failed to read manifest file: " + os_reason(bytes.error())));
  }
  auto doc = json::from_text<ManifestStore>(*bytes);
  if (!doc) return std::unexpected(ResourceError::manifest_parse("Invalid JSON: " + doc.error().text()));
  if (doc->schema_version > kStoreSchemaVersion)
    return std::unexpected(ResourceError::incompatible_manifest_version(doc->schema_version, kStoreSchemaVersion));
  std::unique_lock w(shared_->manifest_lock);
  shared_->manifest = std::move(doc->manifest);
  shared_->origin = std::move(doc->origin);
  return {};
}

// A newer schema version is only warned about here, whereas load_manifest refuses it: the states
// that could be parsed are still used.
std::expected<StateTable, ResourceError> ResourceStore::load_states() const {
  const stdfs::path path = shared_->folder / kStatesFileName;
  auto bytes = fs::read_file(path, kMaxStoreFileBytes);
  if (!bytes) {
    if (bytes.error().code == fs::FsErrc::not_found) return StateTable{};
    return std::unexpected(ResourceError::storage("Failed to read states file: " + os_reason(bytes.error())));
  }
  auto doc = json::from_text<StatesStore>(*bytes);
  if (!doc) return std::unexpected(ResourceError::json(doc.error().text()));
  if (doc->schema_version > kStoreSchemaVersion) {
    KLOG_WARN("States store has newer schema version ({} > {}), some data may be lost", doc->schema_version,
              kStoreSchemaVersion);
  }
  return std::move(doc->states);
}

// Returns a copy taken under the lock, so a caller can keep it while another thread saves a new
// manifest.
std::optional<ResourceManifest> ResourceStore::manifest() const {
  std::shared_lock r(shared_->manifest_lock);
  return shared_->manifest;
}

// The origin last loaded or written with success. After a failed save, manifest() may already give
// a newer manifest than the one this origin belongs to.
std::optional<std::string> ResourceStore::manifest_origin() const {
  std::shared_lock r(shared_->manifest_lock);
  return shared_->origin;
}

StateTable ResourceStore::get_all_states() const {
  std::shared_lock r(shared_->states_lock);
  return shared_->states;
}

std::optional<StateRecord> ResourceStore::state(std::string_view id) const {
  std::shared_lock r(shared_->states_lock);
  auto it = shared_->states.find(std::string(id));
  if (it == shared_->states.end()) return std::nullopt;
  return it->second;
}

std::expected<std::string, ResourceError> ResourceStore::states_document(const StateTable& states) {
  StatesStore doc;
  doc.states = states;
  auto text = json::to_pretty_text(doc);
  if (!text) return std::unexpected(ResourceError::storage("Failed to serialize: " + text.error().text()));
  return std::move(*text);
}

std::expected<std::string, ResourceError> ResourceStore::manifest_document(const ResourceManifest& manifest,
                                                                          const std::optional<std::string>& origin) {
  ManifestStore doc;
  doc.manifest = manifest;
  doc.origin = origin;
  auto text = json::to_pretty_text(doc);
  if (!text) return std::unexpected(ResourceError::storage("Failed to serialize: " + text.error().text()));
  return std::move(*text);
}

boost::asio::awaitable<std::expected<void, ResourceError>> ResourceStore::write(std::string_view name,
                                                                                std::string bytes,
                                                                                std::uint64_t number,
                                                                                bool states) const {
  // The job owns all it needs, the shared state included, so it stays valid whatever happens to
  // the store or to the caller's arguments while it waits.
  auto work = [shared = shared_, target = shared_->folder / name, bytes = std::move(bytes), number, states] {
    std::lock_guard guard(shared->write_lock);
    std::uint64_t& written = states ? shared->states_written : shared->manifest_written;
    // With saves 4 and 5 in flight and 5 landing first, written is 5, so 4 reports success without
    // touching the file. An equal number would still be written.
    if (number < written) return std::expected<void, std::string>{};  // a later snapshot is on disk
    auto done = store::persist_atomic(shared->folder, target, bytes);
    // The counter moves only on success: if 5 fails, a waiting 4 may still reach the disk.
    if (done) written = number;
    return done;
  };
  auto joined = co_await runtime::run_blocking(*shared_->rt, std::move(work));
  // Two failures are told apart: the outer one means the job itself did not complete, the inner
  // one carries the error from writing the file.
  if (!joined) co_return std::unexpected(ResourceError::storage("Task join error: " + joined.error().message));
  if (!*joined) co_return std::unexpected(ResourceError::storage(joined->error()));
  co_return std::expected<void, ResourceError>{};
}

boost::asio::awaitable<std::expected<void, ResourceError>> ResourceStore::save_manifest(
    ResourceManifest manifest, std::optional<std::string> origin) {
  {
    std::unique_lock w(shared_->manifest_lock);
    // Only a strictly lower version is refused. With version 7 in memory, 6 is turned away, while
    // 7 is accepted again, which lets the same manifest be saved with a new origin.
    if (shared_->manifest && manifest.version < shared_->manifest->version) {
      // Copied before the unlock, because another save may replace the manifest as soon as the
      // lock is released.
      const auto installed = shared_->manifest->version;
      w.unlock();
      KLOG_WARN("[MANIFEST-SYNC] Refusing manifest version {}: version {} is installed", manifest.version, installed);
      co_return std::unexpected(ResourceError::invalid_state("resource manifest",
                                                             "version " + std::to_string(manifest.version),
                                                             "version " + std::to_string(installed) + " or later"));
    }
    // The manifest is in force from here on, before it reaches the disk, and a failed write does
    // not take it back.
    shared_->manifest = manifest;
    // A caller that gives no origin keeps the known one; otherwise the rewritten file would lose
    // it.
    if (!origin) origin = shared_->origin;
  }
  std::uint64_t number = 0;
  {
    // The counters belong to write_lock, not to manifest_lock, which has been released by now.
    std::lock_guard guard(shared_->write_lock);
    number = ++shared_->manifest_taken;
  }
  auto doc = manifest_document(manifest, origin);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  auto written = co_await write(kManifestFileName, std::move(*doc), number, false);
  // The address counts only once a file says so: a manifest that did not reach
  // the disk is fetched again, whatever address it came from.
  if (written && origin) {
    std::unique_lock w(shared_->manifest_lock);
    shared_->origin = std::move(origin);
  }
  co_return written;
}

boost::asio::awaitable<std::expected<void, ResourceError>> ResourceStore::set_state(std::string id,
                                                                                    StateRecord state) {
  {
    std::unique_lock w(shared_->states_lock);
    // The change number and the state are set under one lock, so a snapshot never has one without
    // the other. This line must come before the next, which moves id away.
    shared_->changed_at.insert_or_assign(id, ++shared_->changes);
    shared_->states.insert_or_assign(std::move(id), finite(std::move(state)));
  }
  auto saved = co_await save_states();
  co_return saved;
}

boost::asio::awaitable<std::expected<void, ResourceError>> ResourceStore::remove_state(std::string id) {
  {
    std::unique_lock w(shared_->states_lock);
    // The removal is recorded although the entry goes away: this mark is what makes save_states
    // erase the row from the file. Without it the merge would keep the row found there, and the
    // next start would load it again.
    shared_->changed_at.insert_or_assign(id, ++shared_->changes);
    shared_->states.erase(id);
  }
  auto saved = co_await save_states();
  co_return saved;
}

// The manifest in force written again when its file is gone (its folder was deleted while the
// engine ran), so the next start knows what is installed without asking the service first. Runs
// under the write lock; a manifest saved meanwhile is newer and writes its own file.
void ResourceStore::restore_manifest_file(Shared& shared) {
  const stdfs::path path = shared.folder / kManifestFileName;
  std::error_code ec;
  // If the look itself fails, it is unknown whether the file is there, so nothing is written.
  if (stdfs::exists(path, ec) || ec) return;
  // The text is built under the shared lock and written after its release, so a save that needs
  // manifest_lock does not wait for the disk.
  std::optional<std::string> doc;
  {
    std::shared_lock r(shared.manifest_lock);
    if (!shared.manifest) return;
    auto text = manifest_document(*shared.manifest, shared.origin);
    if (!text) return;
    doc = std::move(*text);
  }
  // A failure is only logged, and the states save that called this still counts as done.
  if (auto done = store::persist_atomic(shared.folder, path, *doc); !done)
    KLOG_WARN("[resource] the catalogue's file {} was gone and could not be written again: {}", shown(path),
              done.error());
  else
    KLOG_INFO("[resource] the catalogue's file {} was gone: written again from the one in force", shown(path));
}

// Saves by merging: the job rereads the file and puts only this store's unsaved changes on top, so
// rows written by another process survive. Those rows go to the file only; the table in memory
// does not take them in.
boost::asio::awaitable<std::expected<void, ResourceError>> ResourceStore::save_states() {
  StateTable snapshot;
  std::map<std::string, std::uint64_t, std::less<>> changed_at;
  std::uint64_t number = 0, changes = 0;
  {
    // The number is taken with the snapshot, so a larger number always holds a later table.
    std::shared_lock r(shared_->states_lock);
    std::lock_guard guard(shared_->write_lock);
    snapshot = shared_->states;
    changed_at = shared_->changed_at;
    changes = shared_->changes;
    number = ++shared_->states_taken;
  }
  // A table that cannot be turned into JSON is refused before a job is started. The text is not
  // kept, because the job builds its own from the merged table.
  if (auto doc = states_document(snapshot); !doc) co_return std::unexpected(std::move(doc.error()));
  auto work = [shared = shared_, snapshot = std::move(snapshot), changed_at = std::move(changed_at), number,
               changes]() -> std::expected<void, std::string> {
    std::lock_guard guard(shared->write_lock);
    if (number < shared->states_written) return {};  // a later snapshot is on disk
    // Another process may write the same file: read, merge and replace it under a lock on the folder.
    const int dir = ::open(shared->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Waits until any other holder lets go. The lock is on the folder because the file is replaced
    // at each save, and a lock on the old file would not hold back a process that opens the new
    // one.
    if (dir >= 0) ::flock(dir, LOCK_EX);
    // The full snapshot is written as it stands when the file is missing, does not parse or has a
    // newer schema version.
    StateTable table = snapshot;
    const stdfs::path path = shared->folder / kStatesFileName;
    if (auto bytes = fs::read_file(path, kMaxStoreFileBytes)) {
      if (auto doc = json::from_text<StatesStore>(*bytes); doc && doc->schema_version <= kStoreSchemaVersion) {
        table = std::move(doc->states);
        for (const auto& [id, at] : changed_at) {
          // Changes up to changes_written have already reached the file, so its row stands, even
          // if another process has altered it since. With changes_written at 3, an id changed at 2
          // keeps the file's row and one changed at 5 is taken from the snapshot, or erased when
          // the snapshot no longer has it.
          if (at <= shared->changes_written) continue;
          if (auto it = snapshot.find(id); it != snapshot.end())
            table.insert_or_assign(id, it->second);
          else
            table.erase(id);
        }
      }
    }
    auto doc = states_document(table);
    std::expected<void, std::string> done =
        doc ? store::persist_atomic(shared->folder, path, *doc) : std::unexpected(doc.error().text());
    if (dir >= 0) ::close(dir);  // and with it the lock
    // After a failed write both counters stay put, so the next save applies the same changes
    // again.
    if (done) {
      shared->states_written = number;
      shared->changes_written = std::max(shared->changes_written, changes);
      // Still under write_lock, as this call requires; each successful states save thus also
      // checks that the manifest file exists.
      restore_manifest_file(*shared);
    }
    return done;
  };
  auto joined = co_await runtime::run_blocking(*shared_->rt, std::move(work));
  if (!joined) co_return std::unexpected(ResourceError::storage("Task join error: " + joined.error().message));
  if (!*joined) co_return std::unexpected(ResourceError::storage(joined->error()));
  co_return std::expected<void, ResourceError>{};
}

}  // namespace kavrel::resources
