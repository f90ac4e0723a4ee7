#pragma once
// The resource manager's core: its folders, the rules for resource ids and
// versions, where each manifest entry is installed (and where a suspicious one
// is quarantined instead), the manifest entries it refuses, the process-wide
// list of content-pack slots the host owns, the state table with its change
// event "resource:state-changed", and the descriptions the host sees.
//
// The download road (address, submission, events, installation), acquisition
// and start-up reconcile build on this; they are not part of it yet.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/contract/enums.h"
#include "engine/records/resource_manifest.h"
#include "engine/resources/resource_error.h"
#include "engine/resources/resource_manager.h"
#include "engine/resources/resource_store.h"

namespace kavrel::host {
class EventSink;
}
namespace kavrel::platform {
struct PathEnv;
}

namespace kavrel::resources {

struct ResourceManagerConfig {
  std::filesystem::path base_dir;
  std::string api_base_url;
  std::uint64_t timeout_seconds = 30;
  bool use_delta_sync = true;
};

// The engine's own folder ("…/kavrel"), under which the models, data and
// content folders lie; none when there is no home folder (the base folder
// then stands in).
struct ManagerFolders {
  std::optional<std::filesystem::path> kavrel_dir;
  bool isolated = false;
};
// The engine's folder as platform/paths resolves it; none without a home folder.
ManagerFolders manager_folders(const platform::PathEnv& env);

// ---- rules shared by every part of the manager ----

// Refuses an empty id ("Resource ID cannot be empty") and an id with "..", a
// leading "/" or "\", a "\" anywhere, or a leading "./" or ".\" (carrying the id).
std::expected<void, ResourceError> validate_resource_id(std::string_view id);
// 1 to 64 of letters, digits, "+", "-", "."; starts with a letter or digit,
// does not end with "." and holds no "..".
bool is_plain_version(std::string_view version) noexcept;
// Not empty, no ":", no leading "/" or "\", and no empty, "." or ".."
// segment between "/" and "\".
bool is_safe_relative_path(std::string_view path) noexcept;

// The entry's own id must be its key and its version plain.
std::expected<void, ResourceError> check_manifest_entry(std::string_view key, const ResourceMetadata& entry);
// A game's manifest adds game content only: it may not bring native code
// (runtime entries) nor replace an entry of the service's manifest that is one.
std::expected<void, ResourceError> check_game_manifest_entry(const std::optional<ResourceManifest>& base,
                                                             std::string_view key, const ResourceMetadata& entry);

// ---- owned pack slots (process-wide) ----

enum class SlotOwnership : std::uint8_t { Owned, NotOwned, NoList };

// A pack slot named by a resource id: ocr_chat/<game>, npc_profile/<game>/<lang>,
// hotword/games/<game>/<lang>, rnnlm/games/<game>/<lang>[/lodr|/v2].
struct PackSlotKey {
  ops::PackSlotKind kind = ops::PackSlotKind::Hotword;
  std::string game;
  std::optional<std::string> lang;  // lower-cased
};
std::optional<PackSlotKey> pack_slot_key(std::string_view id);
// A pack's game: 1 to 64 of a-z, 0-9 and "_", starting with a letter or digit, not "_common".
bool is_pack_game(std::string_view game);
// A pack's language: 2 or 3 ASCII letters, optionally "-" and 2 to 8 ASCII letters or digits.
bool is_pack_language(std::string_view lang);

// Replaces the list (none: the host said nothing); the first bad slot's text
// refuses the whole list and keeps the old one. Sorted, duplicates removed.
std::optional<std::string> normalize_owned_slots(std::optional<std::vector<ops::OwnedSlot>> slots);
SlotOwnership owned_slot_lookup(std::string_view id);
// The slots the host declared it installs itself; none while it declared nothing.
std::optional<std::vector<ops::OwnedSlot>> declared_owned_slots();

// ---- the manager ----

// One resource as the host sees it.
using ResourceInfo = ops::records::ResourceInfo;

class ResourceManagerCore {
 public:
  ResourceManagerCore(ResourceManagerConfig config, ManagerFolders folders, runtime::Runtime& rt);

  const ResourceManagerConfig& config() const noexcept { return config_; }
  ResourceStore& store() noexcept { return store_; }

  // Folders of the layout.
  std::filesystem::path data_root() const;
  std::filesystem::path content_dir() const;
  std::filesystem::path models_dir() const;
  std::filesystem::path data_dir() const;
  std::filesystem::path resources_dir() const;
  std::filesystem::path quarantine_dir() const;

  // Where the entry is installed; never fails (an unusable entry is quarantined).
  std::filesystem::path storage_layout(const ResourceMetadata& entry) const;
  // The state of `id`; Unknown for an id without one or one that fails validation.
  StateRecord get_resource(std::string_view id) const;
  // The install path of the id's manifest entry.
  std::expected<std::filesystem::path, ResourceError> describe_resource(std::string_view id) const;

  std::optional<ResourceManifest> manifest() const;
  // Puts a manifest in force in memory (the sync and the start-up persist it).
  void set_manifest(std::optional<ResourceManifest> manifest);
  // Changes the manifest in force in place, under its write lock (`change`
  // must not wait for anything).
  void update_manifest(const std::function<void(std::optional<ResourceManifest>&)>& change);
  // Fills the state table (start-up, from the store).
  void adopt_states(StateTable states);

  // Both tables and the file, then "resource:state-changed" with the old and
  // new state. A refused id changes nothing; after a failed save both tables
  // hold the new state, the file the old one, and no event is sent.
  boost::asio::awaitable<std::expected<void, ResourceError>> set_state(std::string id, StateRecord state);
  // The in-memory table only (download progress): no file, no event.
  void set_state_in_memory(std::string id, StateRecord state);
  // As set_state_in_memory, but never waits: false (and nothing changed) while the table is busy.
  bool try_set_state_in_memory(std::string id, StateRecord state);
  // Drops the ids from the in-memory table only.
  void forget_states(const std::vector<std::string>& ids);
  // Remembers why the installed copy of `id` stopped counting as installed (its files went from
  // the disk while the engine ran); copy_gone answers it until the resource is Ready again.
  void note_copy_gone(std::string id, std::string why);
  std::optional<std::string> copy_gone(std::string_view id) const;
  void set_event_sink(std::shared_ptr<host::EventSink> sink);
  bool has_event_sink() const;
  std::shared_ptr<host::EventSink> event_sink() const;
  // The manager keeps its data below its base folder only (a test's or a tool's manager).
  bool isolated() const noexcept { return folders_.isolated; }
  void emit_event(std::string_view name, const json::Value& payload) const;

  // Descriptions.
  std::expected<ResourceInfo, ResourceError> resource_info(std::string_view id) const;
  std::vector<ResourceInfo> all_resource_infos() const;
  std::vector<ResourceInfo> resource_infos_in_category(ResourceCategory category) const;
  StateTable all_states() const;

  // The ids and all their dependencies, dependencies first; the cycle error
  // when they depend on each other.
  std::expected<std::vector<std::string>, ResourceError> download_order(const std::vector<std::string>& ids) const;

 private:
  ResourceInfo info_of(const ResourceMetadata& entry) const;

  ResourceManagerConfig config_;
  ManagerFolders folders_;
  ResourceStore store_;
  mutable std::shared_mutex resources_lock_;
  StateTable resources_;
  mutable std::shared_mutex manifest_lock_;
  std::optional<ResourceManifest> manifest_;
  mutable std::shared_mutex gone_lock_;
  std::map<std::string, std::string, std::less<>> gone_;
  mutable std::shared_mutex sink_lock_;
  std::shared_ptr<host::EventSink> event_sink_;
};

// The session layer's short view of a stored state.
ResourceState port_state(const StateRecord& state);

// The install path of `entry` under the given folders (the algorithm behind
// storage_layout).
struct LayoutFolders {
  std::filesystem::path content, models, data, resources, quarantine;
};
std::filesystem::path install_path_for(const ResourceMetadata& entry, const LayoutFolders& folders);

}  // namespace kavrel::resources
