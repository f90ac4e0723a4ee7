/*
 * Keeps finished summaries on disk until they are settled: one file each in "pending", taken out
 * by ack or move_to_failed. enqueue turns a session summary into JSON and hands it to
 * enqueue_text, which checks the name, the switch and the day's count before writing. Writers and
 * purge share one process-wide mutex, whatever the folder; list_pending, ack and move_to_failed do
 * not take it. Failures come back as text, except in enqueue, which logs them, and purge, which
 * passes over them.
 */
#include "client/telemetry/sessions/queue.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "client/telemetry/queue_budget.h"
#include "client/telemetry/sessions/collector.h"
#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/log/log.h"

namespace kavrel::client::sessions::queue {

namespace stdfs = std::filesystem;

namespace {

// Enqueues read and rewrite the day's count: one writer at a time. Purges
// hold it too, so no write straddles one.
std::mutex& enqueue_mutex() {
  static std::mutex m;
  return m;
}

// Stems are ids this application made; anything that could leave the folder is refused.
bool safe_stem(std::string_view id) {
  // Refusing a leading dot rules out "." and ".."; with no separators in the allowed set, a name
  // such as "a..b" stays a plain file name.
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool is_item_file(const stdfs::path& p) {
  const std::string name = p.filename().string();
  return name.size() > 5 && name.ends_with(".json");
}

}  // namespace

std::string utc_today() {
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{day};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return text;
}

std::expected<Queued, std::string> enqueue_text(const stdfs::path& dir, std::string_view stem,
                                                std::string_view compact_json, std::string_view today,
                                                StillAllowed still_allowed) {
  if (!safe_stem(stem)) return std::unexpected(std::string("the summary id is not usable as a file name"));
  std::lock_guard lock(enqueue_mutex());
  if (still_allowed && !still_allowed()) return Queued::Withdrawn;
  const stdfs::path pending = dir / "pending";
  if (auto made = fs::create_dirs_private(pending); !made)
    return std::unexpected("creating " + pending.string() + ": " + made.error().message());
  DailyBudget budget = telemetry::read_budget(dir);
  // Any other date starts a new count at 0, so nothing has to reset the count at midnight.
  if (budget.today_date != today) budget = DailyBudget{std::string(today), 0};
  // A count of 99 lets this write through as the 100th; at 100 nothing is written. Replacing a
  // file of the same stem counts as well.
  if (budget.today_count >= kDailyCap) return Queued::CapReached;
  budget.today_count += 1;
  const stdfs::path path = pending / (std::string(stem) + ".json");
  if (auto written = fs::write_json_atomic(path, compact_json); !written)
    return std::unexpected("writing " + path.string() + ": " + written.error().message());
  // A count that is not written back only lets the day's cap lag.
  (void)telemetry::write_budget(dir, budget);
  return Queued::Written;
}

void enqueue(const stdfs::path& dir, const SessionSummary& summary) {
  auto text = json::to_text(summary);
  if (!text) {
    log::warn("session telemetry enqueue failed err={}", text.error().text());
    return;
  }
  // The switch is passed as a function rather than read here, because it must be asked under the
  // queue's lock.
  auto queued = enqueue_text(dir, summary.session_id, *text, utc_today(), &sessions::is_active);
  if (!queued)
    log::warn("session telemetry enqueue failed err={}", queued.error());
  else if (*queued == Queued::CapReached)
    log::debug("session telemetry daily cap reached; dropping summary");
  else if (*queued == Queued::Withdrawn)
    log::debug("session statistics switched off; dropping summary");
}

std::expected<std::vector<stdfs::path>, std::string> list_pending(const stdfs::path& dir) {
  const stdfs::path pending = dir / "pending";
  std::error_code ec;
  if (!stdfs::exists(pending, ec)) return std::vector<stdfs::path>{};
  stdfs::directory_iterator it(pending, ec);
  if (ec) return std::unexpected("reading " + pending.string() + ": " + ec.message());
  std::vector<stdfs::path> out;
  // An error while advancing ends the listing with the files found so far; an entry whose type
  // cannot be read is passed over.
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;
    if (is_item_file(it->path())) out.push_back(it->path());
  }
  // Directory order is unspecified; sorting gives repeated listings of the same files the same
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<void, std::string> ack(const stdfs::path& file) {
  std::error_code ec;
  // A file that is already gone is an error here too: remove then answers false without setting
  // ec.
  if (!stdfs::remove(file, ec) || ec) return std::unexpected("removing " + file.string() + ": " + ec.message());
  return {};
}

std::expected<void, std::string> move_to_failed(const stdfs::path& dir, const stdfs::path& file) {
  const stdfs::path failed = dir / "failed";
  (void)fs::create_dirs_private(failed);
  if (!file.has_filename()) return std::unexpected(std::string("no file name"));
  std::error_code ec;
  // A file of the same name already in "failed" is replaced. A folder that could not be made shows
  // up as this rename's error.
  stdfs::rename(file, failed / file.filename(), ec);
  if (ec) return std::unexpected("moving " + file.string() + " to failed: " + ec.message());
  return {};
}

void purge(const stdfs::path& dir) {
  std::lock_guard lock(enqueue_mutex());
  // A folder that cannot be opened, as when it does not exist yet, is skipped so that the other is
  // still emptied. Entries go whatever their name, not just ".json" files; the two folders
  // themselves stay.
  for (const char* sub : {"pending", "failed"}) {
    std::error_code ec;
    stdfs::directory_iterator it(dir / sub, ec);
    if (ec) continue;
    for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code rec;
      stdfs::remove_all(it->path(), rec);
    }
  }
}

}  // namespace kavrel::client::sessions::queue
