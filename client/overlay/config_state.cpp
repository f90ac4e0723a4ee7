/*
 * Keeps the overlay's JSON document in memory behind a shared mutex and mirrors it to a file that
 * is replaced through a temporary sibling. A change holds the mutex exclusively from reading the
 * old document to storing the new one, and store_locked writes the file before it updates memory.
 * The publishing functions work on copies, so no document lock is held while their callbacks run.
 */
#include "client/overlay/config_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/config/files.h"
#include "client/config/write_back.h"
#include "core/contract/events.h"
#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/fs/read_file.h"
#include "core/log/log.h"

namespace kavrel::client::overlay {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kEvent = events::kOverlayConfigChanged;
// The largest document read back; the front end's documents are a few kilobytes.
constexpr std::size_t kMaxDocumentBytes = std::size_t{16} << 20;

std::string errno_text(int e) { return std::generic_category().message(e); }

}  // namespace

std::expected<void, std::string> write_whole_file(const stdfs::path& path, std::string_view text, bool sync,
                                                  unsigned mode) {
  if (auto written = fs::write_whole_file(path, text, sync, mode); !written)
    return std::unexpected(errno_text(written.error()));
  return {};
}

namespace {

// Uses the error_code overload, so a failed rename comes back as a value and write_state_file can
// go on to its direct write.
std::error_code plain_rename(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::rename(from, to, ec);
  return ec;
}

// The member `studio` of an object document, counted absent when missing or null.
const json::Value* studio_of(const json::Value& document) {
  // The pointer leads into `document` and is good only while that document is neither changed nor
  // destroyed.
  if (!document.is_object()) return nullptr;
  auto it = document.find("studio");
  if (it == document.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

stdfs::path app_data_dir() {
  // A folder that can't be made shows up at the first write, where write_state_file tries again
  // and returns the error.
  stdfs::path dir = config::data_dir().value_or(stdfs::path("kavrel"));
  (void)fs::create_dirs_private(dir);
  return dir;
}

std::expected<void, std::string> write_state_file(const stdfs::path& path, std::string_view text,
                                                  const RenameFn& rename) {
  // The data folder may have gone since launch (the player removed it): it is made again.
  if (path.has_parent_path()) {
    if (auto made = fs::create_dirs_private(path.parent_path()); !made) return std::unexpected(made.error().message());
  }
  // Only the last extension is replaced: "overlay_config.json" gives "overlay_config.json.tmp" in
  // the same folder. Files that differ only in their extension would share one temporary name.
  stdfs::path tmp = path;
  tmp.replace_extension("json.tmp");
  // The flush comes before the rename, so the target's name doesn't pass to text that is still
  // unwritten. Returning here leaves the old target untouched.
  if (auto written = write_whole_file(tmp, text, true); !written) return written;
  const std::error_code ec = rename ? rename(tmp, path) : plain_rename(tmp, path);
  if (!ec) {
    config::write_back::written();
    return {};
  }
  // From here the direct write alone decides the result; failing to remove the temporary file is
  // not an error.
  auto direct = write_whole_file(path, text, true);
  std::error_code ignored;
  stdfs::remove(tmp, ignored);
  if (direct) config::write_back::written();
  return direct;
}

std::expected<void, std::string> write_state_json(const stdfs::path& path, const json::Value& value,
                                                  const RenameFn& rename) {
  std::string text;
  // dump throws on strings that are not valid UTF-8. The text is complete before any file is
  // opened, so such a document leaves the file as it was.
  try {
    text = value.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("invalid data: ") + e.what());
  }
  return write_state_file(path, text, rename);
}

void apply_lock(json::Value& document, bool on) {
  if (!document.is_object()) return;
  // Indexing adds a null member when `behavior` is missing, which the next test turns into an
  // object. Other members of an existing `behavior` object stay.
  auto& behavior = document["behavior"];
  if (!behavior.is_object()) behavior = json::Value::object();
  behavior["positionLocked"] = on;
  behavior["clickThrough"] = on;
}

bool lock_of(const json::Value* document) {
  if (!document || !document->is_object()) return false;
  auto b = document->find("behavior");
  if (b == document->end() || !b->is_object()) return false;
  // One true flag is enough: positionLocked false with clickThrough true counts as locked, and
  // apply_lock then brings both to true. The type test comes first because get<bool> throws on a
  // number or string, so 1 or "true" counts as unlocked.
  for (const char* key : {"positionLocked", "clickThrough"}) {
    auto it = b->find(key);
    if (it != b->end() && it->is_boolean() && it->get<bool>()) return true;
  }
  return false;
}

OverlayConfigState::OverlayConfigState(stdfs::path file, const json::Value* initial, RenameFn rename)
    : file_(std::move(file)), rename_(std::move(rename)) {
  if (initial) document_ = std::make_unique<json::Value>(*initial);
}

OverlayConfigState::~OverlayConfigState() = default;

std::shared_ptr<OverlayConfigState> OverlayConfigState::open(stdfs::path file) {
  std::optional<stdfs::path> aside;
  auto doc = load(file, &aside);
  if (doc) apply_lock(*doc, false);
  auto state = std::make_shared<OverlayConfigState>(std::move(file), doc ? &*doc : nullptr);
  // Set before the state is handed out, which lets kept_aside() read it without a lock.
  state->kept_aside_ = std::move(aside);
  return state;
}

std::shared_ptr<OverlayConfigState> OverlayConfigState::open_default() {
  return open(app_data_dir() / "overlay_config.json");
}

std::optional<json::Value> OverlayConfigState::load(const stdfs::path& file, std::optional<stdfs::path>* kept_aside) {
  // The page writes its defaults at the next change: the user's file goes aside first.
  auto set_aside = [&](std::string_view why) {
    auto moved = config::keep_aside(file, why);
    if (kept_aside) *kept_aside = std::move(moved);
    return std::nullopt;
  };
  std::error_code ec;
  // A failed lookup of whatever kind ends here with nothing set aside; only a file that was found
  // can reach set_aside.
  if ((void)stdfs::status(file, ec), ec) return std::nullopt;
  auto text = fs::read_file(file, kMaxDocumentBytes);
  if (!text) {
    // The file can vanish between the lookup and the read, which counts as a missing file and not
    // as a damaged one.
    if (text.error().code == fs::FsErrc::not_found) return std::nullopt;
    KLOG_WARN("[OVERLAY-CONFIG] read failed: {}", text.error().message());
    return set_aside(text.error().message());
  }
  json::Value doc;
  try {
    doc = json::Value::parse(*text);
  } catch (const std::exception& e) {
    KLOG_WARN("[OVERLAY-CONFIG] file unparseable, ignoring: {}", e.what());
    return set_aside("not JSON");
  }
  // Another shape would be replaced whole by the page's next change.
  if (!doc.is_object()) {
    KLOG_WARN("[OVERLAY-CONFIG] file holds no settings object, ignoring");
    return set_aside("not an object");
  }
  return doc;
}

std::optional<json::Value> OverlayConfigState::get() const {
  std::shared_lock lock(doc_lock_);
  if (!document_) return std::nullopt;
  return *document_;
}

std::expected<void, std::string> OverlayConfigState::persist(const json::Value& document) const {
  // Takes no lock itself: store_locked and persist_held call it with doc_lock_ held, and that
  // mutex must not be locked twice by one thread.
  return write_state_json(file_, document, rename_);
}

std::optional<std::expected<void, std::string>> OverlayConfigState::persist_held() const {
  std::shared_lock lock(doc_lock_);
  if (!document_) return std::nullopt;
  return persist(*document_);
}

// The caller holds doc_lock_ exclusively. Memory takes the new document even when the write
// failed, and the returned error is the only sign of the difference.
std::expected<void, std::string> OverlayConfigState::store_locked(const json::Value& document) {
  auto written = persist(document);
  if (!written) KLOG_WARN("[OVERLAY-CONFIG] persist failed: {}", written.error());
  if (document_)
    *document_ = document;
  else
    document_ = std::make_unique<json::Value>(document);
  return written;
}

bool OverlayConfigState::set(json::Value incoming, json::Value& stored, std::optional<std::string>* not_saved) {
  std::unique_lock lock(doc_lock_);
  const json::Value* stored_doc = document_.get();
  // Whatever lock the page sent is overwritten with the stored one, or with unlocked when nothing
  // is stored yet.
  apply_lock(incoming, lock_of(stored_doc));
  std::optional<json::Value> stored_studio;
  if (stored_doc)
    if (const auto* st = studio_of(*stored_doc)) stored_studio = *st;
  std::optional<json::Value> result;
  if (incoming.is_object()) {
    // With studio "A" stored, an incoming "B" gives "B", null gives none, and a missing member
    // keeps "A"; the first two count as a change, the last does not.
    if (auto it = incoming.find("studio"); it != incoming.end()) {
      if (!it->is_null()) result = std::move(*it);
      // Erased in both cases so that a null is not stored as a member; a real value is put back
      // below.
      incoming.erase("studio");
    } else {
      result = stored_studio;
    }
    if (result) incoming["studio"] = *result;
  }
  // The values are compared only when both sides have one, so neither optional is read while
  // empty.
  const bool changed = stored_studio.has_value() != result.has_value() || (result && *stored_studio != *result);
  auto written = store_locked(incoming);
  if (not_saved) *not_saved = written ? std::nullopt : std::optional<std::string>(written.error());
  stored = std::move(incoming);
  return changed;
}

std::expected<void, std::string> OverlayConfigState::set_locked(bool locked) {
  std::unique_lock lock(doc_lock_);
  // With nothing stored the change starts from an empty object, so locking then stores a document
  // that holds only `behavior`.
  json::Value doc = document_ ? *document_ : json::Value::object();
  apply_lock(doc, locked);
  return store_locked(std::move(doc));
}

void OverlayConfigState::set_studio(std::optional<json::Value> studio) {
  std::unique_lock lock(doc_lock_);
  json::Value doc = document_ ? *document_ : json::Value::object();
  // A document that is not an object is stored again unchanged. A failed write reaches the log
  // through store_locked but not the caller.
  if (doc.is_object()) {
    if (studio)
      doc["studio"] = std::move(*studio);
    else
      doc.erase("studio");
  }
  (void)store_locked(std::move(doc));
}

void publish_document(const Publisher& out, const json::Value& document) {
  // Serialized once, so windows and broker get the same text; if that fails, neither gets
  // anything.
  std::string payload;
  try {
    payload = document.dump();
  } catch (const std::exception& e) {
    KLOG_WARN("Failed to serialize event '{}': {}", kEvent, e.what());
    return;
  }
  if (out.emit_all) {
    if (auto sent = out.emit_all(kEvent, payload); !sent) KLOG_WARN("Failed to emit '{}': {}", kEvent, sent.error());
  }
  if (out.broker) out.broker(kEvent, payload);
}

void emit_snapshot(const Publisher& out, const OverlayConfigState& state) {
  auto doc = state.get();
  if (!doc) return;
  publish_document(out, *doc);
}

void republish(const Publisher& out, const OverlayConfigState& state) {
  // Taken before get() takes the document lock inside emit_snapshot. The mutex is not recursive,
  // so a caller that already holds it must call emit_snapshot instead.
  std::lock_guard lock(state.publish_lock());
  emit_snapshot(out, state);
}

}  // namespace kavrel::client::overlay
