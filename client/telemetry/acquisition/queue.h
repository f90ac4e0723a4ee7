#pragma once
// The acquisition queue: each recorded event waits as one compact JSON file in
// "<queue dir>/pending" ("<15-digit write ms>-<event id>.json", so names sort
// oldest first) until the uploader has delivered it. No daily cap: every event
// recorded while the switch is on is written. "pending" keeps at most 300
// files of at most 30 days; "failed" (refused or unreadable events, never sent
// again) the 50 newest. Folders are private (0700), files 0600; every file is
// written as "<name>.json.tmp" and renamed, and only ".json" files are listed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "client/telemetry/acquisition/event.h"
#include "client/telemetry/update_events/queue.h"

namespace kavrel::client::acquisition::queue {

using QueueError = update_events::queue::QueueError;

inline constexpr update_events::queue::Bounds kBounds{.max_age_secs = 2592000, .max_pending = 300, .max_failed = 50};

// Writes the event into "pending", then applies the bounds. The errors carry
// the step ("creating <dir>", "writing <tmp>", "renaming <tmp> -> <target>").
std::expected<void, QueueError> enqueue(const std::filesystem::path& queue_dir, const Event& event);
std::expected<void, QueueError> enqueue_at(const std::filesystem::path& queue_dir, const Event& event,
                                           std::chrono::system_clock::time_point now);

// Pending files older than 30 days go (one exactly 30 days old or dated in the
// future stays), then the oldest names beyond 300. Never fails.
void enforce_bounds(const std::filesystem::path& queue_dir);
// Moves the file into "failed" (deleted when it cannot be moved), keeps the 50 newest there.
void mark_failed(const std::filesystem::path& queue_dir, const std::filesystem::path& file);
// Deletes "pending" and "failed" with everything in them; the folder stays.
void purge(const std::filesystem::path& queue_dir);

}  // namespace kavrel::client::acquisition::queue
