#pragma once
// The update-event queue: each recorded event waits as one compact JSON file
// in "<queue dir>/pending" ("<15-digit write ms>-<event id>.json") until the
// uploader has delivered it. "queue_state.json" counts the files written per
// UTC day (at most 200) and remembers recent check failures and rejections
// (the same one again within 6 hours is not written). "pending" keeps at most
// 500 files of at most 30 days; "failed" (unreadable or refused events, never
// sent again) at most 100. Folders are private (0700), files 0600. Every file
// is written as "<name>.json.tmp" and renamed, and only ".json" files are
// listed, so a reader never sees half an event.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/telemetry/update_events/event.h"

namespace kavrel::client::update_events::queue {

inline constexpr std::uint32_t kDailyCap = 200;
inline constexpr std::uint64_t kThrottleWindowSecs = 21600;
inline constexpr std::uint64_t kPendingMaxAgeSecs = 2592000;
inline constexpr std::size_t kPendingMaxFiles = 500;
inline constexpr std::size_t kFailedMaxFiles = 100;

struct QueueState {
  std::string today_date;  // "%Y-%m-%d" UTC; empty at first
  std::uint32_t today_count = 0;
  std::map<std::string, std::uint64_t> recent;  // throttle key -> unix seconds written
};

enum class EnqueueOutcome { Written, Throttled, DailyCap };
// "Written", "Throttled", "DailyCap".
std::string_view outcome_text(EnqueueOutcome outcome) noexcept;

// A queue failure: the context ("creating <path>", "writing <tmp>",
// "renaming <tmp> -> <target>") and the system's error.
struct QueueError {
  std::string context;
  std::string cause;
  std::string text() const { return context + ": " + cause; }
};

// "check_failed|timeout|" for check failures and rejections; none for the rest.
std::optional<std::string> throttle_key(const UpdateEvent& event);
// "001738311302123-<id>.json".
std::string file_name(std::uint64_t unix_ms, std::string_view event_id);

std::expected<EnqueueOutcome, QueueError> enqueue(const std::filesystem::path& queue_dir, const UpdateEvent& event);
std::expected<EnqueueOutcome, QueueError> enqueue_at(const std::filesystem::path& queue_dir, const UpdateEvent& event,
                                                     std::chrono::system_clock::time_point now);

// How much a queue folder keeps: pending files of at most `max_age_secs` (by
// modification time) and the `max_pending` newest names; `max_failed` in "failed".
struct Bounds {
  std::uint64_t max_age_secs = kPendingMaxAgeSecs;
  std::size_t max_pending = kPendingMaxFiles;
  std::size_t max_failed = kFailedMaxFiles;
};

// Deletes pending files older than 30 days (by modification time; one in the
// future stays), then the oldest names beyond 500. Never fails.
void enforce_bounds(const std::filesystem::path& queue_dir);
// The same with other bounds (the acquisition queue's).
void enforce_bounds(const std::filesystem::path& queue_dir, const Bounds& bounds);
// Deletes "pending", "failed" and "queue_state.json" (leftover temporary files with them).
void purge(const std::filesystem::path& queue_dir);
// Moves the file into "failed" (deleted when it cannot be moved), then keeps
// the 100 newest names there. Never fails.
void mark_failed(const std::filesystem::path& queue_dir, const std::filesystem::path& file);
void mark_failed(const std::filesystem::path& queue_dir, const std::filesystem::path& file, std::size_t max_failed);

// The state in "queue_state.json" (absent, unreadable, not JSON or a key
// twice: the empty state; unknown keys skipped).
QueueState read_state(const std::filesystem::path& state_file);
std::expected<void, QueueError> save_state(const QueueState& state, const std::filesystem::path& state_file);

// Writes `bytes` to "<target minus extension>.json.tmp" (0600) and renames it over `target`.
std::expected<void, QueueError> write_atomic(const std::filesystem::path& target, std::string_view bytes);
// The folder's "*.json" files (exact, case-sensitive extension) in ascending
// order; empty when the folder cannot be read.
std::vector<std::filesystem::path> list_queue_dir(const std::filesystem::path& dir);

}  // namespace kavrel::client::update_events::queue
