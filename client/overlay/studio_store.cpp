/*
 * Holds the presets array and the sidecar in memory, each behind its own mutex, and writes a
 * change through to its file while that mutex is held. create loads both files once; after that,
 * readers get copies of what is in memory. Preset writes pass through set_presets, which skips
 * equal values, and sidecar changes pass through update_sidecar. write_presets_by joins the two:
 * it reads the sidecar to judge whose presets are stored, replaces them, then records the new
 * owner. A failed write is logged and leaves memory as changed.
 */
#include "client/overlay/studio_store.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "client/config/files.h"
#include "core/fs/read_file.h"
#include "core/log/log.h"

namespace kavrel::client::overlay {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

enum class Read { missing, bad, ok };

// The file's JSON value; `bad` for a file that exists but cannot be read or parsed.
std::pair<Read, json::Value> read_json(const stdfs::path& path) {
  auto text = fs::read_file(path, kMaxFileBytes);
  // Only not_found counts as missing. Another read error gives bad, which makes create move the
  // file aside instead of starting over it.
  if (!text) return {text.error().code == fs::FsErrc::not_found ? Read::missing : Read::bad, json::Value()};
  try {
    return {Read::ok, json::Value::parse(*text)};
  } catch (const std::exception&) {
    return {Read::bad, json::Value()};
  }
}

// True when an element of `current` stands for the same preset as `element`.
bool already_present(const json::Value& current, const json::Value& element, bool ids_in_current) {
  // A string id decides alone: {"id":"a","name":"x"} matches a stored {"id":"a","name":"y"}, and
  // an unmatched id ends the search without comparing whole values. An element without a string
  // id, or a list where none has one, falls through to full equality.
  if (element.is_object() && ids_in_current) {
    auto id = element.find("id");
    if (id != element.end() && id->is_string()) {
      for (const auto& c : current) {
        if (!c.is_object()) continue;
        auto cid = c.find("id");
        if (cid != c.end() && cid->is_string() && *cid == *id) return true;
      }
      return false;
    }
  }
  for (const auto& c : current)
    if (c == element) return true;
  return false;
}

}  // namespace

StudioSync::Files StudioSync::default_files() {
  const stdfs::path dir = app_data_dir();
  return Files{dir / "overlay_studio_presets.json", dir / "overlay_studio_sync.json", {}};
}

StudioSync::StudioSync(Files files, StudioSyncSidecar sidecar, json::Value presets)
    : files_(std::move(files)), sidecar_(std::move(sidecar)), presets_(std::make_unique<json::Value>(std::move(presets))) {}

StudioSync::~StudioSync() = default;

std::shared_ptr<StudioSync> StudioSync::create(Files files) {
  // A file that cannot be used is kept aside before the next write replaces it.
  StudioSyncSidecar sidecar;
  if (auto text = fs::read_file(files.sidecar, kMaxFileBytes); text) {
    // Read from the text itself, so that a key given twice is refused.
    if (auto read = json::from_text<StudioSyncSidecar>(*text))
      sidecar = std::move(*read);
    else
      (void)config::keep_aside(files.sidecar, read.error().text());
  } else if (text.error().code != fs::FsErrc::not_found) {
    (void)config::keep_aside(files.sidecar, "not a readable file");
  }
  json::Value presets = json::Value::array();
  auto [how, value] = read_json(files.presets);
  if (how == Read::ok && value.is_array()) {
    presets = std::move(value);
  } else if (how == Read::ok) {
    // Presets are a list: the first change would write an array over anything else.
    (void)config::keep_aside(files.presets, "not a list of presets");
  } else if (how == Read::bad) {
    (void)config::keep_aside(files.presets, "not a readable JSON document");
  }
  return std::make_shared<StudioSync>(std::move(files), std::move(sidecar), std::move(presets));
}

std::shared_ptr<StudioSync> StudioSync::create_default() { return create(default_files()); }

json::Value StudioSync::presets() const {
  std::lock_guard lock(presets_lock_);
  return *presets_;
}

bool StudioSync::set_presets(json::Value value) {
  // Done before the comparison, so null given to an empty store counts as no change.
  if (!value.is_array()) value = json::Value::array();
  std::lock_guard lock(presets_lock_);
  // An equal value costs no file write, and the false result keeps apply_remote and clear_presets
  // from sending an event.
  if (value == *presets_) return false;
  *presets_ = std::move(value);
  if (auto written = write_state_json(files_.presets, *presets_, files_.rename); !written)
    KLOG_WARN("[STUDIO-SYNC] presets persist failed: {}", written.error());
  return true;
}

bool StudioSync::write_presets_by(const std::optional<std::string>& owner, json::Value value) {
  if (!value.is_array()) value = json::Value::array();
  const StudioSyncSidecar snap = snapshot();
  if (!owner) return set_presets(std::move(value));
  const std::string& u = *owner;
  // With presets_for and user_id both "a", owner "b" enters this branch; owner "a", or an empty
  // user_id, lets the value replace the list whole.
  if (!(u == snap.presets_for || snap.user_id.empty() || u == snap.user_id)) {
    // The local presets are another account's: keep only what they lack.
    const json::Value current = presets();
    bool ids_in_current = false;
    if (current.is_array())
      for (const auto& c : current)
        if (c.is_object() && c.contains("id") && c["id"].is_string()) ids_in_current = true;
    // The reduced list replaces the stored one and is not appended to it: stored ids 1 and 2 and a
    // value with 1, 2 and 3 leave just 3.
    json::Value reduced = json::Value::array();
    for (auto& element : value) {
      if (current.is_array() && already_present(current, element, ids_in_current)) continue;
      reduced.push_back(std::move(element));
    }
    value = std::move(reduced);
  }
  const bool changed = set_presets(std::move(value));
  // Runs even when the presets did not change, since their owner may differ all the same.
  if (u != snap.presets_for) update_sidecar(sidecar_change::PresetsOwner{u});
  return changed;
}

StudioSyncSidecar StudioSync::snapshot() const {
  std::lock_guard lock(sidecar_lock_);
  return sidecar_;
}

void StudioSync::update_sidecar(const SidecarChange& change) {
  std::lock_guard lock(sidecar_lock_);
  StudioSyncSidecar& s = sidecar_;
  std::visit(
      [&s](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, sidecar_change::PresetsOwner>) {
          s.presets_for = c.account;
        } else if constexpr (std::is_same_v<T, sidecar_change::MarkDirty>) {
          s.dirty = true;
          s.dirty_for = c.editor;
        } else if constexpr (std::is_same_v<T, sidecar_change::Synced>) {
          s.user_id = c.account;
          s.version = c.version;
          s.presets_for = c.account;
          // When an edit came during the push, the version still advances but dirty stays, so the
          // next push starts from the new version.
          if (c.ticket_current) {
            s.dirty = false;
            s.dirty_for.clear();
          }
        } else if constexpr (std::is_same_v<T, sidecar_change::AdoptOwner>) {
          // Version 0 stands for no server version to build on. Unlike the last branch, this one
          // leaves dirty and dirty_for alone.
          s.user_id = c.account;
          s.version = 0;
          s.presets_for = c.account;
        } else {
          // ResetFor is the one alternative left here. A new variant type with an account member
          // would also compile into this branch unless it gets its own test above.
          s.user_id = c.account;
          s.version = 0;
          s.dirty = false;
          s.dirty_for.clear();
          s.presets_for = c.account;
        }
      },
      change);
  if (auto written = write_state_file(files_.sidecar, sidecar_file_text(s), files_.rename); !written)
    KLOG_WARN("[STUDIO-SYNC] sidecar persist failed: {}", written.error());
}

void StudioSync::record_synced(const std::string& account, std::uint64_t version,
                               std::optional<std::uint64_t> edit_ticket) {
  // Ticket 4 with the counter at 5 is not current. No ticket, as when a server copy is applied,
  // counts as current and clears the dirty mark.
  const bool current = !edit_ticket || *edit_ticket == edit_counter.load();
  update_sidecar(sidecar_change::Synced{account, version, current});
  if (!current) KLOG_INFO("[STUDIO-SYNC] edit arrived during the push; it stays pending");
}

void StudioSync::adopt_owner(const std::string& account) { update_sidecar(sidecar_change::AdoptOwner{account}); }

bool has_content(const json::Value& document) {
  if (!document.is_object()) return false;
  if (auto s = document.find("studio"); s != document.end() && !s->is_null()) return true;
  auto p = document.find("presets");
  return p != document.end() && p->is_array() && !p->empty();
}

json::Value local_document(const OverlayConfigState& config, const StudioSync& store) {
  json::Value studio = nullptr;
  if (auto doc = config.get(); doc && doc->is_object()) {
    if (auto it = doc->find("studio"); it != doc->end() && !it->is_null()) studio = *it;
  }
  // Each inner list is a string and a value, which makes the JSON library build an object rather
  // than an array.
  return json::Value{{"presets", store.presets()}, {"schema", 1}, {"studio", std::move(studio)}};
}

}  // namespace kavrel::client::overlay
