#pragma once
// The one authoritative overlay configuration: the document that the overlay
// window, the main window's overlay settings and the OBS browser sources all
// show. The front end owns its shape; this keeps it in memory and in
// "overlay_config.json", enforces the position lock (only set_locked changes
// it, and every launch starts unlocked) and the merge rule of the active
// studio appearance, and publishes it as "overlay-config-changed".
//
// Locks: the publish lock orders whole change-and-publish sequences; take it
// before the document lock, never the other way round.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/json/value_fwd.h"

namespace kavrel::client::overlay {

// ---- the application data folder and its state files ----

// The application data folder (created with its parents on every call; a
// failure to create it is ignored). "kavrel" under the current folder when
// there is no home folder.
std::filesystem::path app_data_dir();

// Writes the whole text to `path`, created with `mode` or truncated; `sync`
// flushes it to disk before closing. The error is the system's text.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view text, bool sync,
                                                  unsigned mode = 0600);

// Writes `text` to `path` through "<path with its extension replaced by
// json.tmp>", making its folder again (private) when it is gone: the
// temporary file is written, flushed and renamed over the
// target. When the rename fails the text is written straight to the target
// and the temporary file removed. A failure to write the temporary file is
// the error and nothing else is tried. `rename` is the rename step (tests).
using RenameFn = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::expected<void, std::string> write_state_file(const std::filesystem::path& path, std::string_view text,
                                                  const RenameFn& rename = {});
// Pretty JSON with a two-space indent, through write_state_file.
std::expected<void, std::string> write_state_json(const std::filesystem::path& path, const json::Value& value,
                                                  const RenameFn& rename = {});

// ---- the lock rule ----

// On an object: `behavior` (made an object when missing or not one) gets
// `positionLocked` and `clickThrough` both set to `on`. Anything else is left alone.
void apply_lock(json::Value& document, bool on);
// True when `behavior.positionLocked` is true, or else `behavior.clickThrough` is true.
bool lock_of(const json::Value* document);

class OverlayConfigState {
 public:
  // `file`: where the document lives (normally app_data_dir() / "overlay_config.json").
  // `initial`: the document to start with (none: nothing loaded yet).
  explicit OverlayConfigState(std::filesystem::path file, const json::Value* initial = nullptr, RenameFn rename = {});
  ~OverlayConfigState();
  OverlayConfigState(const OverlayConfigState&) = delete;
  OverlayConfigState& operator=(const OverlayConfigState&) = delete;
  // What launch builds: the file's document with the lock rule applied (off),
  // in memory only.
  static std::shared_ptr<OverlayConfigState> open(std::filesystem::path file);
  static std::shared_ptr<OverlayConfigState> open_default();

  // The file's document: none for a missing, unreadable (warned) or
  // unparseable (warned) file, or one that holds JSON other than an object
  // (the page only ever stores objects); such a file is kept aside
  // ("overlay_config.json.corrupt-<time>") before anything is written in its
  // place, and its new path goes to `kept_aside` when given.
  static std::optional<json::Value> load(const std::filesystem::path& file,
                                         std::optional<std::filesystem::path>* kept_aside = nullptr);

  std::optional<json::Value> get() const;

  // Merges `incoming` (its lock members ignored, the stored studio kept when
  // it has none, removed when it is null), stores and persists it. The stored
  // document goes to `stored`; true when the studio member changed. When the
  // file could not be written the document is still stored (it applies until
  // the application ends) and the reason goes to `not_saved`, else none does.
  bool set(json::Value incoming, json::Value& stored, std::optional<std::string>* not_saved = nullptr);
  // Stores the lock as `set` does; the error is why the file could not be written.
  std::expected<void, std::string> set_locked(bool locked);
  // Replaces (or with none removes) the document's `studio` member.
  void set_studio(std::optional<json::Value> studio);

  std::expected<void, std::string> persist(const json::Value& document) const;
  // Writes the document held now to the file, under the lock `set` writes under, so that a change
  // made meanwhile is never overwritten by the one before it. None when no document is held.
  std::optional<std::expected<void, std::string>> persist_held() const;

  std::mutex& publish_lock() const noexcept { return publish_; }
  const std::filesystem::path& file() const noexcept { return file_; }
  // Where open() kept an unusable file aside, if it did.
  const std::optional<std::filesystem::path>& kept_aside() const noexcept { return kept_aside_; }

 private:
  std::expected<void, std::string> store_locked(const json::Value& document);

  std::filesystem::path file_;
  std::optional<std::filesystem::path> kept_aside_;
  RenameFn rename_;
  mutable std::shared_mutex doc_lock_;
  std::unique_ptr<json::Value> document_;  // null: nothing loaded or stored yet
  mutable std::mutex publish_;
};

// Where published events go: every webview window (an error text when the
// host refused) and the OBS bridge's broker. Both may be empty.
struct Publisher {
  std::function<std::expected<void, std::string>(std::string_view name, std::string_view payload_json)> emit_all;
  std::function<void(std::string_view name, std::string_view payload_json)> broker;
};

// Sends a stored document as "overlay-config-changed" to the windows and the
// broker (also after a failed emit). The caller holds the publish lock.
void publish_document(const Publisher& out, const json::Value& document);
// The current document, when there is one, published as above.
void emit_snapshot(const Publisher& out, const OverlayConfigState& state);
// emit_snapshot under the publish lock.
void republish(const Publisher& out, const OverlayConfigState& state);

}  // namespace kavrel::client::overlay
