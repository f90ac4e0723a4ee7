#pragma once
// The studio presets store: the user's named overlay looks on disk
// ("overlay_studio_presets.json") and in memory, and the sync sidecar
// ("overlay_studio_sync.json") that says which account the local copy belongs
// to, which server version it is based on and whether it holds edits that
// were not uploaded yet. It also builds the studio document, the one JSON
// value exchanged with the account's server copy.
//
// Each of the two mutexes is held for one operation only (its file write
// included); no operation holds both. The round lock is taken only by the
// account sync and is held across its network requests.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "client/overlay/config_state.h"
#include "client/records/studio_sync.h"
#include "core/json/value_fwd.h"
#include "core/runtime/async_mutex.h"

namespace kavrel::client::overlay {

// The changes the sidecar goes through (see update_sidecar).
namespace sidecar_change {
struct PresetsOwner { std::string account; };
struct MarkDirty { std::string editor; };
struct Synced { std::string account; std::uint64_t version; bool ticket_current; };
struct AdoptOwner { std::string account; };
struct ResetFor { std::string account; };
}  // namespace sidecar_change
using SidecarChange = std::variant<sidecar_change::PresetsOwner, sidecar_change::MarkDirty, sidecar_change::Synced,
                                   sidecar_change::AdoptOwner, sidecar_change::ResetFor>;

class StudioSync {
 public:
  struct Files {
    std::filesystem::path presets;  // overlay_studio_presets.json
    std::filesystem::path sidecar;  // overlay_studio_sync.json
    RenameFn rename;                // the rename step of the state-file write (tests)
  };
  // The files in the application data folder.
  static Files default_files();

  // Reads both files. A missing or malformed sidecar gives the defaults; a
  // missing presets file an empty array. A file that exists but cannot be read
  // as JSON, a sidecar of the wrong shape and presets that are not an array
  // are moved aside ("<name>.corrupt-<time>") so that the next write cannot
  // destroy what the user may still recover; the store then starts with the
  // defaults (an empty array of presets).
  static std::shared_ptr<StudioSync> create(Files files);
  static std::shared_ptr<StudioSync> create_default();

  json::Value presets() const;
  // A non-array becomes an empty array. True when the stored value changed (then written through).
  bool set_presets(json::Value value);
  // Presets written by `owner` (none: nobody signed in). When the local presets
  // belong to another account that synced here, elements already present are
  // dropped first; the presets' owner becomes `owner`.
  bool write_presets_by(const std::optional<std::string>& owner, json::Value value);

  StudioSyncSidecar snapshot() const;
  void update_sidecar(const SidecarChange& change);
  // The local copy equals `version` of `account`. With an edit ticket that is
  // no longer current, the dirty mark stays.
  void record_synced(const std::string& account, std::uint64_t version, std::optional<std::uint64_t> edit_ticket);
  void adopt_owner(const std::string& account);

  std::atomic<std::uint64_t> push_ticket{0};
  std::atomic<std::uint64_t> edit_counter{0};
  runtime::AsyncMutex<std::monostate> round_lock;

  const Files& files() const noexcept { return files_; }

  StudioSync(Files files, StudioSyncSidecar sidecar, json::Value presets);
  ~StudioSync();
  StudioSync(const StudioSync&) = delete;
  StudioSync& operator=(const StudioSync&) = delete;

 private:
  Files files_;
  mutable std::mutex sidecar_lock_;
  StudioSyncSidecar sidecar_;
  mutable std::mutex presets_lock_;
  std::unique_ptr<json::Value> presets_;
};

// True when the document is an object whose "studio" is present and not null,
// or whose "presets" is a non-empty array.
bool has_content(const json::Value& document);
// {"presets": the store's presets, "schema": 1, "studio": the configuration's
// studio member or null}.
json::Value local_document(const OverlayConfigState& config, const StudioSync& store);

}  // namespace kavrel::client::overlay
