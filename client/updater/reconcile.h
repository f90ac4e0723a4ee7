#pragma once
// What the previous launch's install became: pending_install.json (written
// just before a staged update is handed to the installer) and
// watcher_result.json (left by an installer watcher outside the application,
// when there is one) are read and removed at the next launch, compared with
// the running version and recorded as update events.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/telemetry/update_events/draft.h"
#include "core/json/io.h"

namespace kavrel::client::updater::reconcile {

inline constexpr const char* kPendingFile = "pending_install.json";
inline constexpr const char* kWatcherFile = "watcher_result.json";

struct PendingInstall {
  std::string target_version;
  std::string from_version;
  std::string started_at;                   // RFC 3339 UTC, three fraction digits, "Z"
  std::optional<std::string> package_kind;  // "fat" / "slim"
  bool force = false;
};

struct WatcherResult {
  std::string outcome;  // "installed", "timeout" or "error"
  std::optional<std::uint32_t> schema_version;
  std::optional<std::string> target_version;
  std::optional<std::string> from_version;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::string> message;
  std::optional<std::string> written_at;
};

std::expected<void, std::string> write_pending(const std::filesystem::path& dir, const PendingInstall& pending);
std::optional<PendingInstall> read_pending(const std::filesystem::path& dir);
void clear_pending(const std::filesystem::path& dir);
std::optional<WatcherResult> parse_watcher_result(std::string_view text);
std::vector<update_events::Draft> reconcile_drafts(const std::optional<PendingInstall>& pending,
                                                   const std::optional<WatcherResult>& watcher,
                                                   std::string_view running_version);
// Reads, removes and records; never fails.
void run_on_launch(const std::filesystem::path& dir, std::string_view running_version);
update_events::Draft rollback_draft(std::string_view attempted_version, std::uint32_t count);

// The current UTC time as "2025-01-31T08:15:02.123Z".
std::string utc_now_millis();

}  // namespace kavrel::client::updater::reconcile

KAVREL_JSON_DECLARE(kavrel::client::updater::reconcile::PendingInstall);
KAVREL_JSON_DECLARE(kavrel::client::updater::reconcile::WatcherResult);
