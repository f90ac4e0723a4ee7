/*
 * Keeps crash reports as files and decides which ones get in. enqueue_at reads dedup.json, drops
 * what has expired, applies the daily cap and then the repeat window, writes the report to pending
 * and records it in the state. A file in pending leaves through ack_upload, which deletes it, or
 * mark_failed, which moves it. The state lives on disk between calls, not in memory.
 */
#include "client/telemetry/crash/queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/fs/read_file.h"
#include "core/text/utc_time.h"
#include "core/log/log.h"

namespace kavrel::client::crash::queue {

namespace {

namespace stdfs = std::filesystem;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
std::uint64_t unix_secs(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// A time in the future counts as age 0: with now 1000 and then 1500, a plain subtraction would
// wrap and make the entry look long expired.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Writes `text` to `tmp` (0600) and renames it to `target`.
std::expected<void, std::string> write_renamed(const stdfs::path& tmp, const stdfs::path& target,
                                               std::string_view text) {
  if (auto ok = fs::write_whole_file(tmp, text, true, 0600); !ok)
    return std::unexpected("writing " + tmp.string() + ": " + errno_text(ok.error()));
  // Both names lie in the same folder, so the rename replaces the target in one step.
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved first, because the remove below may overwrite errno.
    const int e = errno;
    std::remove(tmp.c_str());
    return std::unexpected("renaming " + tmp.string() + " -> " + target.string() + ": " + errno_text(e));
  }
  return {};
}

std::string state_text(const DedupState& state) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["recent"] = nlohmann::ordered_json::object();
  for (const auto& [hash, at] : state.recent) j["recent"][hash] = at;
  j["today_date"] = state.today_date;
  j["today_count"] = state.today_count;
  return j.dump(2);
}

std::expected<void, std::string> write_state(const stdfs::path& dir, const DedupState& state) {
  return write_renamed(dir / "dedup.json.tmp", dir / "dedup.json", state_text(state));
}

}  // namespace

DedupState read_state(const stdfs::path& dir) {
  DedupState state;
  auto text = fs::read_file(dir / "dedup.json", 4 << 20);
  if (!text) return state;
  // With exceptions switched off, broken JSON comes back as a discarded value and the state starts
  // from its defaults.
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return state;
  // Each member that is there with its type counts; anything else keeps its default.
  if (auto it = j.find("recent"); it != j.end() && it->is_object()) {
    for (const auto& [hash, at] : it->items())
      if (at.is_number_unsigned()) state.recent[hash] = at.get<std::uint64_t>();
  }
  if (auto it = j.find("today_date"); it != j.end() && it->is_string()) state.today_date = it->get<std::string>();
  // The range test comes before the narrowing: 4294967297 would otherwise be read as 1.
  if (auto it = j.find("today_count"); it != j.end() && it->is_number_unsigned() &&
                                       it->get<std::uint64_t>() <= UINT32_MAX)
    state.today_count = it->get<std::uint32_t>();
  return state;
}

std::expected<void, std::string> enqueue(const stdfs::path& dir, const CrashReport& report) {
  return enqueue_at(dir, report, std::chrono::system_clock::now());
}

std::expected<void, std::string> enqueue_at(const stdfs::path& dir, const CrashReport& report,
                                            std::chrono::system_clock::time_point when) {
  for (const char* sub : {"pending", "failed"}) {
    if (auto made = fs::create_dirs_private(dir / sub); !made)
      return std::unexpected("creating " + (dir / sub).string() + ": " + made.error().message());
  }
  DedupState state = read_state(dir);
  const std::uint64_t now = unix_secs(when);
  const std::string today = text::utc_date(now);
  // An entry 3599 seconds old stays, one of 3600 goes. This also keeps the file from collecting
  // old hashes.
  std::erase_if(state.recent, [now](const auto& e) { return age(now, e.second) >= kDedupWindowSecs; });
  // Any change of date resets the count, also one caused by a clock set back.
  if (state.today_date != today) {
    state.today_date = today;
    state.today_count = 0;
  } else if (state.today_count >= kDailyCap) {
    KLOG_DEBUG("crash report dropped: daily cap reached report_id={}", report.report_id);
    // With 50 already queued today the report is dropped, but the state is still written so that
    // the expired entries leave the file.
    return write_state(dir, state);
  }
  // A dropped repeat does not renew its time, so the window runs from the last queued report:
  // after one at 10:00, a repeat at 10:30 is dropped and one at 11:00 is queued.
  if (auto it = state.recent.find(report.stack_hash);
      it != state.recent.end() && age(now, it->second) < kDedupWindowSecs) {
    KLOG_DEBUG("crash report dropped: dedup window report_id={} stack_hash={}", report.report_id, report.stack_hash);
    return {};
  }
  const stdfs::path final_path = dir / "pending" / (report.report_id + ".json");
  const stdfs::path tmp = dir / "pending" / (report.report_id + ".json.tmp");
  // The report goes first and the state after it. If this write fails, the hash is not recorded,
  // so a retry is not mistaken for a repeat.
  if (auto written = write_renamed(tmp, final_path, report.to_json()); !written) return written;
  state.recent[report.stack_hash] = now;
  if (state.today_count < UINT32_MAX) ++state.today_count;
  return write_state(dir, state);
}

std::expected<std::vector<stdfs::path>, std::string> list_pending(const stdfs::path& dir) {
  const stdfs::path pending = dir / "pending";
  std::error_code ec;
  if (!stdfs::exists(pending, ec)) return std::vector<stdfs::path>{};
  std::vector<stdfs::path> out;
  stdfs::directory_iterator it(pending, ec);
  if (ec) return std::unexpected("listing " + pending.string() + ": " + ec.message());
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("listing " + pending.string() + ": " + ec.message());
    // The extension of "x.json.tmp" is ".tmp", so files still being written are passed over.
    if (it->path().extension() == ".json") out.push_back(it->path());
  }
  // A failed increment can leave the end iterator, which ends the loop before the test inside it
  // runs; without this check a partial list would pass for a full one.
  if (ec) return std::unexpected("listing " + pending.string() + ": " + ec.message());
  // Directory iteration has no defined order.
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<void, std::string> ack_upload(const stdfs::path& path) {
  if (std::remove(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected("removing " + path.string() + ": " + errno_text(errno));
}

std::expected<void, std::string> mark_failed(const stdfs::path& dir, const stdfs::path& path) {
  if (!path.has_filename()) return std::unexpected("crash report path has no file name");
  const stdfs::path failed = dir / "failed";
  if (auto made = fs::create_dirs_private(failed); !made)
    return std::unexpected("creating " + failed.string() + ": " + made.error().message());
  const stdfs::path target = failed / path.filename();
  // A rename keeps the file's modification time, so prune_older_than counts from when the report
  // was written, not from this move. A file of the same name in failed is replaced.
  if (std::rename(path.c_str(), target.c_str()) != 0)
    return std::unexpected("moving " + path.string() + " -> " + target.string() + ": " + errno_text(errno));
  return {};
}

void prune_older_than(const stdfs::path& dir, std::uint64_t max_age_secs) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return;
  const std::uint64_t now = unix_secs(std::chrono::system_clock::now());
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const auto modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec);
    // Also keeps the unsigned subtraction below from wrapping.
    if (modified > now) continue;  // in the future: stays
    // An entry exactly max_age_secs old stays.
    if (now - modified > max_age_secs) {
      std::error_code rm;
      // Removes a link itself, not its target; a folder that is not empty stays, and the error is
      // dropped.
      stdfs::remove(it->path(), rm);
    }
  }
}

}  // namespace kavrel::client::crash::queue
