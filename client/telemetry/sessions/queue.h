#pragma once
// The on-disk queue of finished summaries, shared by the session ("sessions")
// and OCR-session ("ocr_sessions") telemetry: one compact JSON file per
// summary in "pending" (written to a temporary file and renamed into place),
// files the server refused or that do not read in "failed", and the day's
// count in "queue_state.json" (at most 100 summaries a UTC day). The folders
// are private to the user (0700) and the files 0600.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/records/session_summary.h"

namespace kavrel::client::sessions::queue {

inline constexpr std::uint32_t kDailyCap = 100;

// `Withdrawn`: the writer's switch was off by the time the write could start.
enum class Queued { Written, CapReached, Withdrawn };

// Asked under the queue's lock, just before writing: whether the summary may
// still be stored. Purges take the same lock, so a switch turned off before a
// purge either finds the summary already written (the purge then takes it) or
// refuses it here: nothing lands in a queue after it was emptied.
using StillAllowed = bool (*)() noexcept;

// Writes `compact_json` as "pending/<stem>.json" in `dir` for the UTC day
// `today` ("%Y-%m-%d"), replacing a file of the same stem, unless
// `still_allowed` (when given) answers false. The error says what failed to be
// written; the day's count then stays as it was.
std::expected<Queued, std::string> enqueue_text(const std::filesystem::path& dir, std::string_view stem,
                                                std::string_view compact_json, std::string_view today,
                                                StillAllowed still_allowed = nullptr);

// A session summary under its session id, today, while session statistics
// are on: failures become the warning "session telemetry enqueue failed", the
// cap a debug line. Never fails.
void enqueue(const std::filesystem::path& dir, const SessionSummary& summary);

// The ".json" files of "pending", sorted; empty when "pending" does not exist.
std::expected<std::vector<std::filesystem::path>, std::string> list_pending(const std::filesystem::path& dir);
std::expected<void, std::string> ack(const std::filesystem::path& file);
std::expected<void, std::string> move_to_failed(const std::filesystem::path& dir, const std::filesystem::path& file);
// Empties "pending" and "failed"; the day's count stays. Waits for a write
// in progress to finish (and then removes it).
void purge(const std::filesystem::path& dir);

// Today's UTC date, "%Y-%m-%d".
std::string utc_today();

}  // namespace kavrel::client::sessions::queue
