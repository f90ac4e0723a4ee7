/*
 * Gives the other settings code its folders, its shared lock, its file writer and its handling of
 * unreadable files. Writes go through the write-back layer, and its error codes are turned into
 * named steps. A file moved aside is reported to one listener, or queued until a listener is set.
 * write_settings_file() and keep_aside() do not take settings_files_lock(); callers that need a
 * whole read or write hold it around them.
 */
#include "client/config/files.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "client/config/write_back.h"
#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/fs/set_aside.h"
#include "core/log/log.h"
#include "platform/paths/paths.h"

namespace kavrel::config {
namespace {

namespace stdfs = std::filesystem;

std::string errno_text(int e) { return e == 0 ? std::string() : std::generic_category().message(e); }

// Prefers the system's text for the errno and falls back to the error's own message when no errno
// was recorded.
std::string fs_cause(const fs::FsError& e) {
  std::string cause = errno_text(e.sys_errno);
  if (cause.empty()) cause = e.message();
  return cause;
}

std::string_view step_of(fs::FsErrc code) {
  switch (code) {
    case fs::FsErrc::create_dir:
    case fs::FsErrc::not_a_directory:
    case fs::FsErrc::not_owned: return "creating data dir";
    case fs::FsErrc::write: return "writing tmp";
    case fs::FsErrc::sync: return "fsyncing tmp";
    case fs::FsErrc::rename: return "renaming tmp into place";
    // Codes not listed above are reported as a failure to create the temporary file.
    default: return "creating tmp file";
  }
}

}  // namespace

std::optional<stdfs::path> data_dir() {
  auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  if (!paths) return std::nullopt;
  return paths->data_dir;
}

std::optional<stdfs::path> updater_data_dir() {
  auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  if (!paths) return std::nullopt;
  return paths->updater_dir;
}

// One plain mutex for all settings files: locking it again on the same thread is not allowed.
std::mutex& settings_files_lock() {
  static std::mutex m;
  return m;
}

// "writing tmp" with the cause "No space left on device" reads "writing tmp: No space left on
// device"; without a cause the context stands alone, with no colon.
std::string StepError::message() const {
  if (cause.empty()) return context;
  return context + ": " + cause;
}

std::expected<void, StepError> write_settings_file(const stdfs::path& dir, std::string_view name,
                                                   std::string_view text) {
  if (auto written = write_back::write_file(dir / name, std::string(text)); !written) {
    return std::unexpected(StepError{std::string(step_of(written.error().code)), fs_cause(written.error())});
  }
  return {};
}

namespace {

// The lock guards both members. Files are queued only while the listener is empty.
struct KeptAsideRecord {
  std::mutex lock;
  std::function<void(const KeptAside&)> listener;
  std::vector<KeptAside> waiting;  // moved while no one listened
};

KeptAsideRecord& kept_aside_record() {
  static KeptAsideRecord record;
  return record;
}

}  // namespace

void note_kept_aside(KeptAside kept) {
  // What the write-back held of the file is not to come back in its place.
  write_back::forget(kept.file);
  auto& record = kept_aside_record();
  std::function<void(const KeptAside&)> listener;
  {
    std::lock_guard held(record.lock);
    if (!record.listener) {
      record.waiting.push_back(std::move(kept));
      return;
    }
    // Copied so that it can be called after the lock is released; a listener may then call
    // on_kept_aside() without blocking itself.
    listener = record.listener;
  }
  listener(kept);
}

void on_kept_aside(std::function<void(const KeptAside&)> listener) {
  auto& record = kept_aside_record();
  std::vector<KeptAside> waiting;
  {
    std::lock_guard held(record.lock);
    record.listener = listener;
    // Takes the queue and leaves an empty one, so each queued file is handed over once. With an
    // empty listener the queue stays, and the loop below has nothing to do.
    if (listener) waiting = std::exchange(record.waiting, {});
  }
  for (const auto& kept : waiting) listener(kept);
}

std::optional<stdfs::path> keep_aside(const stdfs::path& file, std::string_view why, std::string_view told,
                                      std::string_view id) {
  auto moved = fs::set_aside(file);
  if (!moved) {
    // Only a failed rename is worth a warning; other refusals return nothing without a log line.
    if (moved.error().code == fs::FsErrc::rename)
      log::warn("[CONFIG] {} could not be read ({}) and could not be kept aside: {}", file.filename().string(), why,
                fs_cause(moved.error()));
    return std::nullopt;
  }
  log::warn("[CONFIG] {} could not be read ({}); kept aside as {}", file.filename().string(), why, moved->string());
  note_kept_aside(KeptAside{file, *moved, std::string(told), std::string(id)});
  return *moved;
}

}  // namespace kavrel::config
