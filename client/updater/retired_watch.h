#pragma once
// The retired-version watch: once the service has answered 426, the main
// window comes forward and the windows hear the must-upgrade state. A copy
// that updates itself then checks for an update at once and again after
// 60, 120, 240, 480 and then every 600 s, until a check starts a download or
// finds one staged; a copy whose updates are managed elsewhere re-announces
// the state every 5 s. Before any 426 the watch only polls the signal once a
// second. Every wait is a delayed job on the application handle.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/updater/standalone.h"
#include "core/http/upgrade_required.h"

namespace kavrel::client {
class AppHandle;
}

namespace kavrel::client::updater::retired {

inline constexpr std::chrono::milliseconds kPoll{1'000};
inline constexpr std::chrono::milliseconds kReannounce{5'000};

struct WatchEnv {
  std::shared_ptr<AppHandle> app;
  bool managed_by_steam = false;
  // The channel's download page, named in the standalone announcement.
  std::string download_url;
  // http::pending_upgrade by default.
  std::function<std::optional<http::UpgradeNotice>()> pending_upgrade;
  // The update check with status events (standalone copies).
  std::function<std::expected<standalone::CheckOutcome, update_events::UpdateError>()> run_check;
};

// The delay after a check that started nothing: 60 s first (or after one
// below 30 s), then twice the last, at most 600 s.
std::chrono::seconds next_check_delay(std::optional<std::chrono::seconds> previous) noexcept;

// Starts the watch (its first poll one second from now).
void watch(std::shared_ptr<const WatchEnv> env);

}  // namespace kavrel::client::updater::retired
