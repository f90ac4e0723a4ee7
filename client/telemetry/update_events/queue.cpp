/*
 * Stores events as files and limits how many are written and kept. enqueue_at holds one lock while
 * it loads the state, starts a new day if needed, drops expired throttle entries, checks the daily
 * cap and then the throttle, writes the event, saves the state and trims the folder. File names
 * begin with a padded time, so sorting by name puts the oldest first, and both trimming functions
 * rely on that. Failures while enqueuing are returned to the caller; trimming, purging and moving
 * to "failed" ignore them.
 */
#include "client/telemetry/update_events/queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/fs/read_file.h"
#include "core/text/utc_time.h"

namespace kavrel::client::update_events::queue {

namespace {

namespace stdfs = std::filesystem;

// 4 << 20 is 4194304 bytes, the size limit passed when the state file is read.
constexpr std::size_t kMaxStateBytes = 4 << 20;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// A time before 1970 becomes 0 instead of wrapping to a huge unsigned number.
std::uint64_t unix_secs(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Gives 0 when `then` lies ahead, as after the clock was set back: now 100 and then 160 give 0,
// where a plain subtraction would wrap. Such an entry counts as fresh.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Two recordings at once would both read the state and the later save would
// win; one process-wide lock keeps the count and the throttle exact.
std::mutex& enqueue_mutex() {
  static std::mutex m;
  return m;
}

void remove_quietly(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove(p, ec);
}

// Deletes the first names beyond `keep`.
void keep_newest(const std::vector<stdfs::path>& files, std::size_t keep) {
  // Expects ascending order. This test also keeps the subtraction below from wrapping; with 503
  // files and keep 500, indexes 0 to 2 are deleted.
  if (files.size() <= keep) return;
  for (std::size_t i = 0; i < files.size() - keep; ++i) remove_quietly(files[i]);
}

}  // namespace

std::string_view outcome_text(EnqueueOutcome outcome) noexcept {
  switch (outcome) {
    case EnqueueOutcome::Written: return "Written";
    case EnqueueOutcome::Throttled: return "Throttled";
    case EnqueueOutcome::DailyCap: return "DailyCap";
  }
  return "Written";
}

// Stage, attempt and message are not part of the key, so repeats differing only in those are
// throttled together. A rejection of 2.1.0 for a bad signature gives
// "rejected|signature_invalid|2.1.0".
std::optional<std::string> throttle_key(const UpdateEvent& event) {
  if (event.event_type != UpdateEventType::CheckFailed && event.event_type != UpdateEventType::Rejected)
    return std::nullopt;
  return fmt::format("{}|{}|{}", text(event.event_type), event.error_code.value_or(""),
                     event.to_version.value_or(""));
}

// Zero padding makes name order equal time order: 999 becomes "000000000000999" and sorts before
// "000000000001000", while unpadded it would sort after "1000".
std::string file_name(std::uint64_t ms, std::string_view event_id) { return fmt::format("{:015}-{}.json", ms, event_id); }

std::expected<void, QueueError> write_atomic(const stdfs::path& target, std::string_view bytes) {
  stdfs::path tmp = target;
  // "x.json" becomes "x.json.tmp" in the same folder, so the rename stays within one file system
  // and replaces the target in one step.
  tmp.replace_extension("json.tmp");
  if (auto ok = fs::write_whole_file(tmp, bytes, true, 0600); !ok)
    return std::unexpected(QueueError{"writing " + tmp.string(), errno_text(ok.error())});
  if (std::rename(tmp.c_str(), target.c_str()) != 0)
    return std::unexpected(QueueError{"renaming " + tmp.string() + " -> " + target.string(), errno_text(errno)});
  return {};
}

std::vector<stdfs::path> list_queue_dir(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Only the last extension counts: "x.json.tmp" ends in "tmp" and is skipped, and so is a bare
    // ".json", whose dot is at position 0.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (std::string_view(name).substr(dot + 1) == "json") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

QueueState read_state(const stdfs::path& state_file) {
  QueueState state;
  auto bytes = fs::read_file(state_file, kMaxStateBytes);
  if (!bytes) return state;
  // A key given twice makes the whole file the empty state.
  if (!json::parse(*bytes, json::ReadOptions{.refuse_duplicate_keys = true})) return state;
  // With exceptions off, bad input gives a discarded value instead of a throw. Each key is then
  // taken on its own, so one of the wrong type keeps its default without losing the others.
  const auto j = nlohmann::json::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return state;
  if (auto it = j.find("today_date"); it != j.end() && it->is_string()) state.today_date = it->get<std::string>();
  // A negative, fractional or larger than 32-bit count is ignored and stays 0.
  if (auto it = j.find("today_count"); it != j.end() && it->is_number_unsigned() &&
                                       it->get<std::uint64_t>() <= UINT32_MAX)
    state.today_count = it->get<std::uint32_t>();
  if (auto it = j.find("recent"); it != j.end() && it->is_object())
    for (const auto& [key, at] : it->items())
      if (at.is_number_unsigned()) state.recent[key] = at.get<std::uint64_t>();
  return state;
}

std::expected<void, QueueError> save_state(const QueueState& state, const stdfs::path& state_file) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["today_date"] = state.today_date;
  j["today_count"] = state.today_count;
  j["recent"] = nlohmann::ordered_json::object();
  for (const auto& [key, at] : state.recent) j["recent"][key] = at;
  // The replace handler swaps invalid UTF-8 in a key for U+FFFD; the default handler would throw.
  return write_atomic(state_file, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::expected<EnqueueOutcome, QueueError> enqueue(const stdfs::path& queue_dir, const UpdateEvent& event) {
  return enqueue_at(queue_dir, event, std::chrono::system_clock::now());
}

std::expected<EnqueueOutcome, QueueError> enqueue_at(const stdfs::path& queue_dir, const UpdateEvent& event,
                                                     std::chrono::system_clock::time_point when) {
  std::lock_guard lock(enqueue_mutex());
  const std::uint64_t now = unix_secs(when);
  const stdfs::path pending = queue_dir / "pending";
  if (auto made = fs::create_dirs_private(pending); !made)
    return std::unexpected(QueueError{"creating " + pending.string(), made.error().message()});
  const stdfs::path state_file = queue_dir / "queue_state.json";
  QueueState state = read_state(state_file);
  const std::string today = text::utc_date(now);
  // Any different date resets the count, including an earlier one after the clock was set back.
  if (state.today_date != today) {
    state.today_date = today;
    state.today_count = 0;
  }
  // An entry written at 1000 still blocks at 22599 and is dropped at 22600, when its age reaches
  // 21600. Pruning also keeps the map from growing without end.
  std::erase_if(state.recent, [now](const auto& e) { return age(now, e.second) >= kThrottleWindowSecs; });
  if (state.today_count >= kDailyCap) {
    if (auto saved = save_state(state, state_file); !saved) return std::unexpected(saved.error());
    return EnqueueOutcome::DailyCap;
  }
  const auto key = throttle_key(event);
  // The stored time is not renewed, so steady repeats get through once per window instead of being
  // held back for ever.
  if (key && state.recent.contains(*key)) return EnqueueOutcome::Throttled;
  const stdfs::path file = pending / file_name(unix_ms(when), event.event_id);
  auto text = json::to_text(event);
  if (!text) return std::unexpected(QueueError{"serialising event " + event.event_id, text.error().message});
  // Written before the count and the throttle entry change, so an event that could not be stored
  // uses up neither.
  if (auto written = write_atomic(file, *text); !written) return std::unexpected(written.error());
  if (key) state.recent[*key] = now;
  if (state.today_count < UINT32_MAX) ++state.today_count;
  if (auto saved = save_state(state, state_file); !saved) return std::unexpected(saved.error());
  enforce_bounds(queue_dir);
  return EnqueueOutcome::Written;
}

void enforce_bounds(const stdfs::path& queue_dir) { enforce_bounds(queue_dir, Bounds{}); }

void enforce_bounds(const stdfs::path& queue_dir, const Bounds& bounds) {
  const auto listed = list_queue_dir(queue_dir / "pending");
  // Compared with file modification times, so this is the real clock, not the time given to
  // enqueue_at.
  const std::uint64_t now = unix_secs(std::chrono::system_clock::now());
  std::vector<stdfs::path> kept;
  kept.reserve(listed.size());
  for (const auto& file : listed) {
    struct stat st {};
    // A file whose time cannot be read, or lies before 1970, is kept here and only counts towards
    // the maximum.
    if (::stat(file.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
      const auto modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
      // The limit itself is still allowed: a file of exactly 2592000 seconds stays, and one second
      // more deletes it.
      if (modified <= now && now - modified > bounds.max_age_secs) {
        remove_quietly(file);
        continue;
      }
    }
    kept.push_back(file);
  }
  keep_newest(kept, bounds.max_pending);
}

void purge(const stdfs::path& queue_dir) {
  // No folder (no home folder): never the working directory's "pending".
  if (queue_dir.empty()) return;
  // The error code is never looked at, so a failed or needless deletion does not stop the ones
  // after it.
  std::error_code ec;
  stdfs::remove_all(queue_dir / "pending", ec);
  stdfs::remove_all(queue_dir / "failed", ec);
  stdfs::remove(queue_dir / "queue_state.json", ec);
  stdfs::remove(queue_dir / "queue_state.json.tmp", ec);
}

void mark_failed(const stdfs::path& queue_dir, const stdfs::path& file) {
  mark_failed(queue_dir, file, kFailedMaxFiles);
}

void mark_failed(const stdfs::path& queue_dir, const stdfs::path& file, std::size_t max_failed) {
  // Without a file name the target below would be the "failed" folder itself.
  if (!file.has_filename()) {
    remove_quietly(file);
    return;
  }
  const stdfs::path failed = queue_dir / "failed";
  const bool made = fs::create_dirs_private(failed).has_value();
  // Either way the file should leave "pending", so that it is not listed for sending again. The
  // name is kept, so "failed" sorts by write time too.
  if (!made || std::rename(file.c_str(), (failed / file.filename()).c_str()) != 0) remove_quietly(file);
  keep_newest(list_queue_dir(failed), max_failed);
}

}  // namespace kavrel::client::update_events::queue
