/*
 * Decides where each manifest entry is installed, tracks every resource's state and works out
 * download order. Checks on ids, versions and relative paths come first, because install_path_for
 * turns those strings into folders and sends what it cannot use to a quarantine folder. The
 * manager guards its state table, manifest, gone notes and event sink with separate locks; readers
 * copy what they need and release the lock before calling out. A state change goes to memory
 * first, then to the store, then to the event sink. The owned pack slots sit outside the manager
 * in one process-wide list, which normalize_owned_slots must fill before owned_slot_lookup can
 * answer anything but NoList.
 */
#include "engine/resources/resource_manager_core.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/records/resource_state.h"
#include "core/text/utf8.h"
#include "engine/host/event_sink.h"
#include "engine/models/roles.h"
#include "engine/storage/game_id.h"
#include "engine/storage/owned_slot.h"
#include "platform/paths/paths.h"
#include "core/contract/events.h"

namespace kavrel::resources {
namespace {

namespace stdfs = std::filesystem;

// Plain ASCII ranges, so the result does not depend on the locale and a negative char is harmless;
// a byte of a multi-byte UTF-8 character never counts as a letter.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}
// substr clamps to the length of s, so a string shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Keeps empty parts and returns at least one: "a//b" gives "a", "", "b", and an empty string gives
// one empty part. Callers may therefore read parts[0], and a stray slash changes the part count so
// that the id fails to match. The views point into s and must not outlive it.
std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t next = s.find('/', at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// Fixes the sort order of owned slots by hand, so it does not shift with the enum's numeric
// values. A kind without a case sorts last.
int kind_rank(ops::PackSlotKind k) {
  switch (k) {
    case ops::PackSlotKind::Hotword: return 0;
    case ops::PackSlotKind::NpcProfile: return 1;
    case ops::PackSlotKind::Rnnlm: return 2;
    case ops::PackSlotKind::OcrChat: return 3;
    case ops::PackSlotKind::ScreenChat: return 4;
  }
  return 5;
}

// No list and an empty list mean different things here: without a value the lookup answers NoList,
// while an empty vector makes it answer NotOwned for every id.
struct OwnedSlots {
  std::shared_mutex lock;
  std::optional<std::vector<ops::OwnedSlot>> slots;
};
OwnedSlots& owned_slots() {
  // Built on first use, which the language makes thread-safe, and shared by every manager in the
  // process.
  static OwnedSlots instance;
  return instance;
}

// Builds the folder from the category and the version only, never from the rejected text, which
// goes to the log alone. The version is checked again because it may itself be the reason for the
// rejection; "invalid-version" then takes its place.
stdfs::path quarantine_path(const ResourceMetadata& e, std::string_view reason, const LayoutFolders& f) {
  KLOG_ERROR(
      "Rejecting unsafe install path for resource id '{}' (rel='{}', category={}). Possible malicious manifest "
      "entry — quarantining under resources/_rejected/.",
      e.id, reason, category_word(e.category));
  return f.quarantine / category_folder(e.category) / (is_plain_version(e.version) ? e.version : "invalid-version");
}

// An id without the prefix falls back to its last segment, so an entry whose category and id
// disagree still gets a path below the category's folder.
std::string without_prefix(std::string_view id, std::string_view prefix, std::string_view name) {
  return std::string(starts_with(id, prefix) ? id.substr(prefix.size()) : name);
}

}  // namespace

std::expected<void, ResourceError> validate_resource_id(std::string_view id) {
  if (id.empty()) return std::unexpected(ResourceError::invalid_resource_id("Resource ID cannot be empty"));
  // The size test leaves a lone "." to pass this check. Any ".." is refused as a substring, not as
  // a segment, so "a..b" fails too.
  const bool dotted = id.size() > 1 && (starts_with(id, "./") || starts_with(id, ".\\"));
  if (id.find("..") != std::string_view::npos || dotted || id[0] == '/' || id[0] == '\\' ||
      id.find('\\') != std::string_view::npos)
    return std::unexpected(ResourceError::invalid_resource_id(std::string(id)));
  return {};
}

// The result serves as a single folder name in install_path_for, so separators, colons and
// dot-only names must not pass: "1.2.0-rc1" is accepted, while "1..2", ".1" and "1." are refused.
bool is_plain_version(std::string_view v) noexcept {
  if (v.empty() || v.size() > 64 || !ascii_alnum(v.front()) || v.back() == '.') return false;
  if (v.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(v, [](char c) { return ascii_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool is_safe_relative_path(std::string_view p) noexcept {
  // Refusing ":" keeps out Windows drive prefixes such as "C:", which would make the joined path
  // leave its root.
  if (p.empty() || p.find(':') != std::string_view::npos || p[0] == '/' || p[0] == '\\') return false;
  std::size_t at = 0;
  while (true) {
    const std::size_t next = p.find_first_of("/\\", at);
    const std::string_view seg = p.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    // Works on whole segments, so "a..b" passes while "a/../b" fails. "a//b" and a trailing slash
    // as in "a/" both yield an empty segment and are refused.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (next == std::string_view::npos) return true;
    at = next + 1;
  }
}

std::expected<void, ResourceError> check_manifest_entry(std::string_view key, const ResourceMetadata& entry) {
  // Lookups go by key but the install path and the state go by entry.id, so a mismatch would let
  // one key act on another resource's folder.
  if (entry.id != key) {
    KLOG_ERROR("Refusing manifest entry '{}': it carries the id '{}'", key, entry.id);
    return std::unexpected(
        ResourceError::invalid_resource_id(std::string(key) + ": the manifest entry's id does not match its key"));
  }
  if (!is_plain_version(entry.version)) {
    KLOG_ERROR("Refusing manifest entry '{}': its version is not a plain version string", key);
    return std::unexpected(ResourceError::invalid_resource_id(
        std::string(key) + ": the manifest entry's version is not a plain version string"));
  }
  return {};
}

std::expected<void, ResourceError> check_game_manifest_entry(const std::optional<ResourceManifest>& base,
                                                             std::string_view key, const ResourceMetadata& entry) {
  // Runs first so that key and entry.id are known to be equal; the prefix test below then holds
  // for the id as well.
  if (auto checked = check_manifest_entry(key, entry); !checked) return checked;
  // Either sign is enough: the category may say Runtime under any key, or the key may begin with
  // "runtime/" under any category.
  const bool brings_code = entry.category == ResourceCategory::Runtime || starts_with(key, "runtime/");
  bool replaces_code = false;
  if (base) {
    // Catches an entry that looks harmless itself but reuses the key of a Runtime entry in the
    // base manifest. Without a base only the entry's own signs count.
    if (auto it = base->resources.find(std::string(key)); it != base->resources.end())
      replaces_code = it->second.category == ResourceCategory::Runtime;
  }
  if (brings_code || replaces_code) {
    KLOG_ERROR("Refusing game manifest entry '{}': a game's manifest cannot add or replace runtime code", key);
    return std::unexpected(ResourceError::invalid_resource_id(
        std::string(key) + ": a game's manifest cannot add or replace runtime entries"));
  }
  return {};
}

// 2 or 3 letters, optionally "-" and a 2- to 8-character subtag of letters and digits.
bool is_pack_language(std::string_view s) {
  // Without a dash, substr(0, npos) yields the whole string. Only the first dash splits: "zh-hant"
  // passes, but "zh-hant-tw" leaves "hant-tw" as the subtag and its dash is refused, as is the
  // empty subtag of "en-".
  const std::size_t dash = s.find('-');
  const std::string_view primary = s.substr(0, dash);
  if (primary.size() < 2 || primary.size() > 3 || !std::ranges::all_of(primary, ascii_alpha)) return false;
  if (dash == std::string_view::npos) return true;
  const std::string_view sub = s.substr(dash + 1);
  return sub.size() >= 2 && sub.size() <= 8 && std::ranges::all_of(sub, ascii_alnum);
}

// 1 to 64 of lower-case letters, digits and "_", starting with a letter or digit, not "_common".
bool is_pack_game(std::string_view s) {
  if (s.empty() || s.size() > 64 || s == "_common") return false;
  if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= '0' && s[0] <= '9'))) return false;
  return std::ranges::all_of(s, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Parses by part count and leading words, then checks game and language, so a well-shaped id with
// a bad game gives none. "hotword/games/foo/zh-TW" becomes Hotword, "foo", "zh-tw". It never
// yields ScreenChat.
std::optional<PackSlotKey> pack_slot_key(std::string_view id) {
  const auto parts = split_slash(id);
  PackSlotKey key;
  auto with_lang = [&](ops::PackSlotKind kind, std::string_view game, std::string_view lang) -> std::optional<PackSlotKey> {
    if (!is_pack_game(game) || !is_pack_language(lang)) return std::nullopt;
    key.kind = kind;
    key.game = std::string(game);
    key.lang = lowered(lang);
    return key;
  };
  if (parts.size() == 2 && parts[0] == "ocr_chat") {
    if (!is_pack_game(parts[1])) return std::nullopt;
    key.kind = ops::PackSlotKind::OcrChat;
    key.game = std::string(parts[1]);
    return key;
  }
  if (parts.size() == 3 && parts[0] == "npc_profile") return with_lang(ops::PackSlotKind::NpcProfile, parts[1], parts[2]);
  if (parts.size() == 4 && parts[0] == "hotword" && parts[1] == "games")
    return with_lang(ops::PackSlotKind::Hotword, parts[2], parts[3]);
  // The optional fifth part is checked but dropped from the key, so "rnnlm/games/foo/en", its
  // "/lodr" and its "/v2" all name the same slot and share one owner.
  if ((parts.size() == 4 || (parts.size() == 5 && (parts[4] == "lodr" || parts[4] == "v2"))) && parts[0] == "rnnlm" &&
      parts[1] == "games")
    return with_lang(ops::PackSlotKind::Rnnlm, parts[2], parts[3]);
  return std::nullopt;
}

std::optional<std::string> normalize_owned_slots(std::optional<std::vector<ops::OwnedSlot>> slots) {
  auto& owned = owned_slots();
  if (!slots) {
    // Clears the list altogether, which returns owned_slot_lookup to NoList rather than NotOwned.
    std::unique_lock w(owned.lock);
    owned.slots.reset();
    return std::nullopt;
  }
  // Every slot is checked before the shared list is touched, and neither checking nor sorting
  // holds the lock, so readers see either the whole old list or the whole new one.
  for (const auto& slot : *slots) {
    if (auto refused = storage::parse_owned_slot(slot)) return refused;
  }
  std::ranges::sort(*slots, [](const ops::OwnedSlot& a, const ops::OwnedSlot& b) {
    if (kind_rank(a.kind) != kind_rank(b.kind)) return kind_rank(a.kind) < kind_rank(b.kind);
    if (a.game != b.game) return a.game < b.game;
    return a.lang < b.lang;  // none before any text
  });
  // std::unique removes only neighbouring equals, so it depends on the sort above.
  slots->erase(std::unique(slots->begin(), slots->end()), slots->end());
  std::unique_lock w(owned.lock);
  owned.slots = std::move(slots);
  return std::nullopt;
}

std::optional<std::vector<ops::OwnedSlot>> declared_owned_slots() {
  auto& owned = owned_slots();
  std::shared_lock r(owned.lock);
  return owned.slots;
}

// Holds the shared lock through the loop because it reads the list in place. While there is no
// list every id answers NoList, even one that names no slot.
SlotOwnership owned_slot_lookup(std::string_view id) {
  auto& owned = owned_slots();
  std::shared_lock r(owned.lock);
  if (!owned.slots) return SlotOwnership::NoList;
  const auto key = pack_slot_key(id);
  if (!key) return SlotOwnership::NotOwned;
  for (const auto& slot : *owned.slots) {
    if (slot.kind != key->kind || slot.kind == ops::PackSlotKind::ScreenChat || slot.game != key->game) continue;
    // A key without a language matches only a slot without one, and a key with one needs the same
    // language. The key is already lower-case, so the slot's text is lowered to match: "zh-TW" in
    // the list owns an id ending in "zh-tw".
    if (!key->lang ? !slot.lang : (slot.lang && lowered(*slot.lang) == *key->lang)) return SlotOwnership::Owned;
  }
  return SlotOwnership::NotOwned;
}

// Tries the rules in a fixed order: version, known role, odd last segment, "ocr_chat/" prefix,
// then category. The version is checked first because several later branches use it as a folder
// name, and it applies even to entries whose path leaves it out.
stdfs::path install_path_for(const ResourceMetadata& e, const LayoutFolders& f) {
  if (!is_plain_version(e.version)) return quarantine_path(e, e.version, f);
  if (auto role = storage::roles::resolve_in(f.content, f.models, e.id)) {
    const stdfs::path role_location = storage::roles::join_components(*storage::roles::find(e.id), f.content);
    // For these two ids the role's folder under content may lack the files while a versioned
    // folder holds them. With version 1.0 the first id is then looked up in
    // resources/runtime/paddleocr-v6-small/1.0. That folder is chosen only if the files are
    // present there; otherwise the role's own path stands, so a new install goes to it.
    if (*role == role_location && (e.id == "runtime/paddleocr-v6-small" || e.id == "runtime/onnxruntime-directml-win-x64")) {
      const auto* row = storage::roles::find(e.id);
      if (!row->present(role_location)) {
        const std::size_t slash = e.id.find('/');
        const stdfs::path versioned = f.resources / e.id.substr(0, slash) / e.id.substr(slash + 1) / e.version;
        if (row->present(versioned)) return versioned;
      }
    }
    return *role;
  }
  const std::size_t last = e.id.rfind('/');
  std::string name = last == std::string::npos ? e.id : e.id.substr(last + 1);
  // The last segment is free of "/" by now but may still hold ".." or a backslash. This runs
  // before the prefix and category rules, so such an entry always lands under resources in a
  // cleaned folder.
  if (name.find("..") != std::string::npos || name.find_first_of("/\\") != std::string::npos) {
    KLOG_WARN("Invalid storage dir in resource metadata: '{}', sanitizing", name);
    // Searches again from the start after each removal, because one pass could leave a pair
    // behind: "a....b" becomes "a..b" and then "ab". A name made only of dot pairs ends up empty
    // and becomes "invalid".
    for (std::size_t at; (at = name.find("..")) != std::string::npos;) name.erase(at, 2);
    std::ranges::replace(name, '/', '_');
    std::ranges::replace(name, '\\', '_');
    if (name.empty()) name = "invalid";
    return f.resources / category_folder(e.category) / name / e.version;
  }
  if (starts_with(e.id, "ocr_chat/")) {
    const std::string rest = e.id.substr(9);
    if (!is_safe_relative_path(rest)) return quarantine_path(e, rest, f);
    return f.data / "ocr_chat" / rest;
  }
  // Hotword, NPC profile and RNNLM names keep several segments of the id, so the whole relative
  // path is checked, not just the last segment.
  auto safe_under = [&](const stdfs::path& root, const std::string& n) {
    if (!is_safe_relative_path(n)) return quarantine_path(e, n, f);
    return root / n;
  };
  switch (e.category) {
    case ResourceCategory::Asr: return f.models / "asr" / name;
    case ResourceCategory::Mt: return f.models / "mt" / name;
    case ResourceCategory::VoiceProfile: return f.models / "speaker" / name;
    case ResourceCategory::Hotword: return safe_under(f.data / "hotwords", without_prefix(e.id, "hotword/", name));
    case ResourceCategory::NpcProfile:
      return safe_under(f.data / "voice_profiles" / "games", without_prefix(e.id, "npc_profile/", name));
    case ResourceCategory::Rnnlm: {
      // The variants are installed in the language's own folder: "rnnlm/games/foo/en/lodr" loses
      // its prefix and then its last 5 characters, giving data/rnnlm/games/foo/en.
      std::string n = without_prefix(e.id, "rnnlm/", name);
      if (n.ends_with("/lodr")) {
        n.resize(n.size() - 5);
      } else if (n.ends_with("/v2")) {
        n.resize(n.size() - 3);
      }
      return safe_under(f.data / "rnnlm", n);
    }
    default: return f.resources / category_folder(e.category) / name / e.version;
  }
}

ManagerFolders manager_folders(const platform::PathEnv& env) {
  ManagerFolders folders;
  // When the paths cannot be resolved kavrel_dir stays empty, and data_root falls back to the base
  // folder.
  if (auto paths = platform::resolve_paths(env)) folders.kavrel_dir = paths->data_dir;
  return folders;
}

// The store's path is read from config_, since the parameter has been moved from by then. This
// relies on config_ being declared before store_ in the class.
ResourceManagerCore::ResourceManagerCore(ResourceManagerConfig config, ManagerFolders folders, runtime::Runtime& rt)
    : config_(std::move(config)), folders_(std::move(folders)), store_(config_.base_dir / "store", rt) {}

stdfs::path ResourceManagerCore::data_root() const {
  if (folders_.isolated) return config_.base_dir / "isolated-data";
  // Steps up one level because the callers append "kavrel" again: with /home/u/share/kavrel the
  // root is /home/u/share and the models go to /home/u/share/kavrel/models.
  if (folders_.kavrel_dir) return folders_.kavrel_dir->parent_path();
  return config_.base_dir;
}
stdfs::path ResourceManagerCore::content_dir() const {
  // In isolation the content folder has no "kavrel" level, unlike the models and data folders.
  if (folders_.isolated) return config_.base_dir / "isolated-data" / "content";
  return data_root() / "kavrel" / "content";
}
stdfs::path ResourceManagerCore::models_dir() const { return data_root() / "kavrel" / "models"; }
stdfs::path ResourceManagerCore::data_dir() const { return data_root() / "kavrel" / "data"; }
// Always below the base folder, whatever data_root answers; the quarantine folder follows it.
stdfs::path ResourceManagerCore::resources_dir() const { return config_.base_dir / "resources"; }
stdfs::path ResourceManagerCore::quarantine_dir() const { return resources_dir() / "_rejected"; }

stdfs::path ResourceManagerCore::storage_layout(const ResourceMetadata& entry) const {
  return install_path_for(entry, LayoutFolders{content_dir(), models_dir(), data_dir(), resources_dir(), quarantine_dir()});
}

StateRecord ResourceManagerCore::get_resource(std::string_view id) const {
  if (!validate_resource_id(id)) return ops::records::StateUnknown{};
  std::shared_lock r(resources_lock_);
  auto it = resources_.find(std::string(id));
  return it == resources_.end() ? StateRecord{} : it->second;
}

// Copies the entry and lets the lock go before working out the path. The entry is checked here
// because set_manifest stores what it is given without checking.
std::expected<stdfs::path, ResourceError> ResourceManagerCore::describe_resource(std::string_view id) const {
  if (auto valid = validate_resource_id(id); !valid) return std::unexpected(valid.error());
  std::optional<ResourceMetadata> entry;
  {
    std::shared_lock r(manifest_lock_);
    if (!manifest_) return std::unexpected(ResourceError::manifest_not_available());
    auto it = manifest_->resources.find(std::string(id));
    if (it == manifest_->resources.end()) return std::unexpected(ResourceError::not_found(std::string(id)));
    entry = it->second;
  }
  if (auto checked = check_manifest_entry(id, *entry); !checked) return std::unexpected(checked.error());
  return storage_layout(*entry);
}

// Returns a full copy, so callers can walk it without a lock and a later change does not reach
// them.
std::optional<ResourceManifest> ResourceManagerCore::manifest() const {
  std::shared_lock r(manifest_lock_);
  return manifest_;
}

void ResourceManagerCore::set_manifest(std::optional<ResourceManifest> manifest) {
  std::unique_lock w(manifest_lock_);
  manifest_ = std::move(manifest);
}

// The callback runs with the write lock held, and that lock is not recursive: calling manifest(),
// resource_info() or another method that takes it from inside would hang.
void ResourceManagerCore::update_manifest(const std::function<void(std::optional<ResourceManifest>&)>& change) {
  std::unique_lock w(manifest_lock_);
  change(manifest_);
}

void ResourceManagerCore::adopt_states(StateTable states) {
  std::unique_lock w(resources_lock_);
  resources_ = std::move(states);
}

void ResourceManagerCore::set_state_in_memory(std::string id, StateRecord state) {
  std::unique_lock w(resources_lock_);
  resources_.insert_or_assign(std::move(id), std::move(state));
}

// Takes its arguments by value, so after false they are gone; a caller that wants to retry must
// keep its own copies.
bool ResourceManagerCore::try_set_state_in_memory(std::string id, StateRecord state) {
  std::unique_lock w(resources_lock_, std::try_to_lock);
  if (!w.owns_lock()) return false;
  resources_.insert_or_assign(std::move(id), std::move(state));
  return true;
}

void ResourceManagerCore::forget_states(const std::vector<std::string>& ids) {
  std::unique_lock w(resources_lock_);
  for (const auto& id : ids) resources_.erase(id);
}

// The id and state are passed by value because a coroutine outlives the call: they stay in its
// frame across the wait, where a view could dangle.
boost::asio::awaitable<std::expected<void, ResourceError>> ResourceManagerCore::set_state(std::string id,
                                                                                          StateRecord state) {
  if (auto valid = validate_resource_id(id); !valid) co_return std::unexpected(valid.error());
  StateRecord old_state;
  {
    // The old state is read and replaced under one lock, so no other change can slip between the
    // two. The block ends before co_await because a mutex must not stay locked over a suspension
    // that may resume on another thread.
    std::unique_lock w(resources_lock_);
    if (auto it = resources_.find(id); it != resources_.end()) old_state = it->second;
    resources_.insert_or_assign(id, state);
  }
  auto saved = co_await store_.set_state(id, state);
  // Returns before the event is built, so listeners hear only of states that reached the store.
  if (!saved) co_return saved;
  json::Value payload = json::Value::object();
  payload["resource_id"] = id;
  payload["old_state"] = json::to_value(old_state);
  payload["new_state"] = json::to_value(state);
  emit_event(events::kResourceStateChanged, payload);
  co_return std::expected<void, ResourceError>{};
}

void ResourceManagerCore::note_copy_gone(std::string id, std::string why) {
  std::unique_lock w(gone_lock_);
  gone_.insert_or_assign(std::move(id), std::move(why));
}

std::optional<std::string> ResourceManagerCore::copy_gone(std::string_view id) const {
  // get_resource takes and releases resources_lock_ before gone_lock_ is taken, so the two are
  // never held together and cannot deadlock.
  if (std::holds_alternative<ops::records::StateReady>(get_resource(id))) return std::nullopt;
  std::shared_lock r(gone_lock_);
  auto it = gone_.find(id);
  if (it == gone_.end()) return std::nullopt;
  return it->second;
}

void ResourceManagerCore::set_event_sink(std::shared_ptr<host::EventSink> sink) {
  std::unique_lock w(sink_lock_);
  event_sink_ = std::move(sink);
}

bool ResourceManagerCore::has_event_sink() const {
  std::shared_lock r(sink_lock_);
  return event_sink_ != nullptr;
}

std::shared_ptr<host::EventSink> ResourceManagerCore::event_sink() const {
  std::shared_lock r(sink_lock_);
  return event_sink_;
}

// Copies the pointer under the lock and calls the sink outside it. The sink may then call back
// into set_event_sink without hanging, and it stays alive if another thread replaces it meanwhile.
void ResourceManagerCore::emit_event(std::string_view name, const json::Value& payload) const {
  std::shared_ptr<host::EventSink> sink;
  {
    std::shared_lock r(sink_lock_);
    sink = event_sink_;
  }
  if (sink) host::emit(*sink, name, payload);
}

ResourceInfo ResourceManagerCore::info_of(const ResourceMetadata& e) const {
  ResourceInfo info;
  info.id = e.id;
  info.display_name = e.display_name;
  info.category = std::string(category_display_name(e.category));
  info.size = resource::format_bytes(e.size_bytes);
  info.version = e.version;
  info.state = get_resource(e.id);
  info.required = e.required;
  // Derived from the state copied just above rather than from a second lookup, so the flag and the
  // state cannot disagree.
  info.update_available = std::holds_alternative<ops::records::StateOutdated>(info.state);
  return info;
}

std::expected<ResourceInfo, ResourceError> ResourceManagerCore::resource_info(std::string_view id) const {
  if (auto valid = validate_resource_id(id); !valid) return std::unexpected(valid.error());
  auto m = manifest();
  if (!m) return std::unexpected(ResourceError::manifest_not_available());
  auto it = m->resources.find(std::string(id));
  if (it == m->resources.end()) return std::unexpected(ResourceError::not_found(std::string(id)));
  return info_of(it->second);
}

// Walks a copy of the manifest and looks up each state on its own, so states may change between
// two entries. Without a manifest the list is empty, not an error.
std::vector<ResourceInfo> ResourceManagerCore::all_resource_infos() const {
  std::vector<ResourceInfo> out;
  if (auto m = manifest())
    for (const auto& [id, e] : m->resources) out.push_back(info_of(e));
  return out;
}

std::vector<ResourceInfo> ResourceManagerCore::resource_infos_in_category(ResourceCategory category) const {
  std::vector<ResourceInfo> out;
  if (auto m = manifest())
    for (const auto& [id, e] : m->resources)
      if (e.category == category) out.push_back(info_of(e));
  return out;
}

StateTable ResourceManagerCore::all_states() const {
  std::shared_lock r(resources_lock_);
  return resources_;
}

// Gathers the ids and their dependencies breadth-first, then repeatedly releases nodes whose
// dependencies are all placed. If a needs b and c, and b needs c, asking for a gives the counts
// a=2, b=1, c=0 and the order c, b, a.
std::expected<std::vector<std::string>, ResourceError> ResourceManagerCore::download_order(
    const std::vector<std::string>& ids) const {
  std::map<std::string, ResourceMetadata> entries;
  {
    std::shared_lock r(manifest_lock_);
    if (!manifest_) return std::unexpected(ResourceError::manifest_not_available());
    entries = manifest_->resources;
  }
  // The closure, in the order the ids were met.
  std::vector<std::string> nodes;
  std::map<std::string, std::vector<std::string>> deps;
  std::deque<std::string> queue(ids.begin(), ids.end());
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    // Skips repeated ids and also ends the walk on a cycle. An id missing from the manifest fails
    // the whole call, even when it is only a dependency of a dependency.
    if (deps.contains(id)) continue;
    auto it = entries.find(id);
    if (it == entries.end()) return std::unexpected(ResourceError::not_found(id));
    deps.emplace(id, it->second.dependencies);
    nodes.push_back(id);
    for (const auto& d : it->second.dependencies) queue.push_back(d);
  }
  // Dependencies first.
  std::map<std::string, std::size_t> waiting;
  std::map<std::string, std::vector<std::string>> needed_by;
  for (const auto& n : nodes) {
    waiting[n] = deps[n].size();
    // A dependency listed twice is counted twice in waiting and entered twice here, so the count
    // still reaches zero. An entry that lists itself never gets there and is reported as a cycle.
    for (const auto& d : deps[n]) needed_by[d].push_back(n);
  }
  std::vector<std::string> order;
  std::deque<std::string> ready;
  for (const auto& n : nodes)
    if (waiting[n] == 0) ready.push_back(n);
  while (!ready.empty()) {
    std::string n = std::move(ready.front());
    ready.pop_front();
    order.push_back(n);
    for (const auto& m : needed_by[n])
      if (--waiting[m] == 0) ready.push_back(m);
  }
  // Nodes on a cycle, and nodes that depend on one, never reach zero, so a shorter order means
  // that something is blocked.
  if (order.size() == nodes.size()) return order;
  // Blocked nodes: find the first cycle among them.
  std::vector<std::string> blocked;
  for (const auto& n : nodes)
    if (waiting[n] > 0) blocked.push_back(n);
  std::set<std::string> finished;
  std::vector<std::string> path;
  std::optional<std::vector<std::string>> cycle;
  // Depth-first search where path holds the chain being followed. The lambda receives itself as an
  // argument because it cannot name itself.
  auto visit = [&](auto&& self, const std::string& n) -> void {
    if (cycle || finished.contains(n) || !deps.contains(n)) return;
    if (auto on = std::ranges::find(path, n); on != path.end()) {
      // Cuts off the lead-in and closes the loop: with the path x, a, b, meeting a again gives a,
      // b, a. A blocked node that merely depends on the cycle, such as x, is left out.
      std::vector<std::string> found(on, path.end());
      found.push_back(n);
      cycle = std::move(found);
      return;
    }
    path.push_back(n);
    for (const auto& d : deps[n]) self(self, d);
    path.pop_back();
    // Marks a node only once everything below it proved free of cycles, so later visits can skip
    // it.
    if (!cycle) finished.insert(n);
  };
  for (const auto& n : blocked) {
    visit(visit, n);
    if (cycle) break;
  }
  return std::unexpected(ResourceError::circular_dependency(cycle ? *cycle : blocked));
}

ResourceState port_state(const StateRecord& state) {
  using K = ResourceState::Kind;
  namespace r = ops::records;
  ResourceState out;
  std::visit(
      [&]<class S>(const S& s) {
        // The branches must be if constexpr, because fields such as progress exist only on some
        // state types and a plain if would not compile. A state with no branch here leaves the
        // default ResourceState.
        if constexpr (std::is_same_v<S, r::StateAvailable>) out.kind = K::Available;
        if constexpr (std::is_same_v<S, r::StatePending>) out.kind = K::Queued;
        if constexpr (std::is_same_v<S, r::StateDownloading>) {
          out.kind = K::Downloading;
          out.progress = s.progress;
          out.downloaded_bytes = s.downloaded_bytes;
          out.total_bytes = s.total_bytes;
          out.speed_bps = s.speed_bps;
        }
        if constexpr (std::is_same_v<S, r::StateVerifying>) {
          out.kind = K::Verifying;
          out.progress = s.progress;
        }
        if constexpr (std::is_same_v<S, r::StateReady>) out.kind = K::Ready;
        if constexpr (std::is_same_v<S, r::StateOutdated>) {
          out.kind = K::Outdated;
          out.local_version = s.local_version;
          out.server_version = s.server_version;
        }
        if constexpr (std::is_same_v<S, r::StateError>) {
          out.kind = K::Error;
          out.message = s.message;
        }
      },
      state);
  return out;
}

}  // namespace kavrel::resources
