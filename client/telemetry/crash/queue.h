#pragma once
// The crash queue: reports wait on disk in "<dir>/pending" until the uploader
// has delivered them. Repeats of one crash (its stack hash) within an hour
// are dropped, at most 50 reports are queued per UTC day, undeliverable ones
// move to "<dir>/failed". Folders are private (0700), files 0600; every file
// is written under a ".json.tmp" name and renamed, so readers that take only
// ".json" files never see a half-written one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "client/telemetry/crash/report.h"

namespace kavrel::client::crash::queue {

inline constexpr std::uint64_t kDedupWindowSecs = 3600;
inline constexpr std::uint32_t kDailyCap = 50;
inline constexpr std::uint64_t kFailedMaxAgeSecs = 1209600;  // 14 days

// "dedup.json".
struct DedupState {
  std::map<std::string, std::uint64_t> recent;  // stack hash -> unix seconds queued
  std::string today_date;                       // "%Y-%m-%d" (UTC)
  std::uint32_t today_count = 0;
};

// Queues the report (success also when a rule dropped it); file-system
// failures come back with their context ("writing <tmp>: ...").
std::expected<void, std::string> enqueue(const std::filesystem::path& dir, const CrashReport& report);
std::expected<void, std::string> enqueue_at(const std::filesystem::path& dir, const CrashReport& report,
                                            std::chrono::system_clock::time_point now);

// The ".json" files of "<dir>/pending" in file-name order (empty when the
// folder is missing).
std::expected<std::vector<std::filesystem::path>, std::string> list_pending(const std::filesystem::path& dir);
// Deletes a delivered report (already gone counts as done).
std::expected<void, std::string> ack_upload(const std::filesystem::path& path);
// Moves a pending file to "<dir>/failed" under its own name.
std::expected<void, std::string> mark_failed(const std::filesystem::path& dir, const std::filesystem::path& path);
// Deletes the entries of `dir` last modified more than `max_age_secs` ago
// (links are not followed; failures are silent).
void prune_older_than(const std::filesystem::path& dir, std::uint64_t max_age_secs);

// The state as "dedup.json" holds it (missing or unreadable: the default).
DedupState read_state(const std::filesystem::path& dir);

}  // namespace kavrel::client::crash::queue
