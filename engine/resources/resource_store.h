#pragma once
// The resource store: the state of every resource and the last manifest the
// engine accepted, in memory and in two files of the store folder,
// "resource_states.json" and "resource_manifest.json".
//
// Both files are replaced whole, through a temporary file that is flushed to
// disk before it is renamed over the target, so a crash leaves the old or the
// new document. A file that cannot be read at start-up is moved aside
// ("<name>.corrupt-<time>") and logged, never silently overwritten. A
// manifest older than the one the store holds is refused (no rollback).
//
// The tables are guarded by reader-writer locks held only for a lookup, an
// insert or a copy; documents are serialised outside them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/contract/resource_records.h"
#include "engine/records/resource_manifest.h"
#include "engine/resources/resource_error.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::resources {

// The state of one resource as the store keeps it and the host sees it (the
// port's ResourceState in resource_manager.h is the session layer's short view).
using StateRecord = ops::records::ResourceState;
using StateTable = std::map<std::string, StateRecord>;

inline constexpr std::string_view kStatesFileName = "resource_states.json";
inline constexpr std::string_view kManifestFileName = "resource_manifest.json";
inline constexpr std::uint32_t kStoreSchemaVersion = 1;

// The documents of the two files.
struct StatesStore {
  std::uint32_t schema_version = kStoreSchemaVersion;
  StateTable states;
};
struct ManifestStore {
  std::uint32_t schema_version = kStoreSchemaVersion;
  ResourceManifest manifest;
  // The service address (API base) the manifest was fetched from; none in a
  // file written before addresses were recorded. Its download addresses are
  // good only for that service.
  std::optional<std::string> origin;
};

class ResourceStore {
 public:
  // Touches no file. Copies share both tables.
  ResourceStore(std::filesystem::path folder, runtime::Runtime& rt);

  const std::filesystem::path& folder() const noexcept { return shared_->folder; }

  // Creates the folder ("Failed to create store dir: ...") and loads both
  // files; a missing file leaves its table empty, an unreadable one is set
  // aside and leaves it empty.
  std::expected<void, ResourceError> load();

  // Loads "resource_manifest.json" into the manifest slot. Errors: "Manifest
  // not available" (no file), the storage error "Failed to read manifest
  // file: ...", the parse error "Invalid JSON: ...", and the incompatible
  // version error for a document above schema 1. The slot is changed only on
  // success.
  std::expected<void, ResourceError> load_manifest();

  std::optional<ResourceManifest> manifest() const;
  // The service address the stored manifest came from, as the last load or
  // written save recorded it; none when unknown.
  std::optional<std::string> manifest_origin() const;
  StateTable get_all_states() const;
  std::optional<StateRecord> state(std::string_view id) const;

  // Put the manifest into the slot and the file. A manifest whose version is
  // lower than the slot's is refused and changes nothing. When the file write
  // fails the slot already holds the new manifest and the previous file stays.
  // `origin`: the service address the manifest was fetched from, recorded once
  // the file is written; none keeps the address recorded so far (a manifest
  // changed here, not fetched anew).
  boost::asio::awaitable<std::expected<void, ResourceError>> save_manifest(
      ResourceManifest manifest, std::optional<std::string> origin = std::nullopt);
  // Inserts (or removes) one state, then writes the table. Another process
  // may share the folder: the file is re-read under a lock on the folder and
  // only the states this store changed since its last write replace the
  // file's, so neither process undoes what the other recorded.
  boost::asio::awaitable<std::expected<void, ResourceError>> set_state(std::string id, StateRecord state);
  boost::asio::awaitable<std::expected<void, ResourceError>> remove_state(std::string id);
  boost::asio::awaitable<std::expected<void, ResourceError>> save_states();

  // The pretty documents as they are written (for the tests and the writers).
  static std::expected<std::string, ResourceError> states_document(const StateTable& states);
  static std::expected<std::string, ResourceError> manifest_document(
      const ResourceManifest& manifest, const std::optional<std::string>& origin = std::nullopt);

 private:
  struct Shared {
    std::filesystem::path folder;
    runtime::Runtime* rt = nullptr;
    mutable std::shared_mutex manifest_lock;
    std::optional<ResourceManifest> manifest;
    std::optional<std::string> origin;
    mutable std::shared_mutex states_lock;
    StateTable states;
    // Saves are numbered when their snapshot is taken; a save never replaces
    // a file that a later snapshot has already written.
    std::mutex write_lock;
    std::uint64_t states_taken = 0, states_written = 0;
    std::uint64_t manifest_taken = 0, manifest_written = 0;
    // Each state change is numbered (under states_lock); a written file holds
    // every change up to `changes_written` (under write_lock).
    std::uint64_t changes = 0;
    std::map<std::string, std::uint64_t, std::less<>> changed_at;
    std::uint64_t changes_written = 0;
  };
  static void restore_manifest_file(Shared& shared);
  std::expected<StateTable, ResourceError> load_states() const;
  boost::asio::awaitable<std::expected<void, ResourceError>> write(std::string_view name, std::string bytes,
                                                                   std::uint64_t number, bool states) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace kavrel::resources

KAVREL_JSON_DECLARE(kavrel::resources::StatesStore);
KAVREL_JSON_DECLARE(kavrel::resources::ManifestStore);
