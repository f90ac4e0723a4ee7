#pragma once
// The service's upgrade-required answer (status 426): the client version is
// below the minimum the service still accepts.

#include <optional>
#include <string>

#include "core/http/response.h"

namespace kavrel::http {

// What the last 426 answer left behind for the host to show.
struct UpgradeNotice {
  std::string minimum_version;
  std::optional<std::string> detail;
  friend bool operator==(const UpgradeNotice&, const UpgradeNotice&) = default;
};

// True exactly when `response` has status 426. Then it also logs a warning
// naming the client version and replaces the upgrade notice with an empty one.
bool check_upgrade_required(const Response& response);
bool check_upgrade_required(int status);

// The notice of the last 426 answer or recorded requirement, if any arrived
// in this process. Reading does not clear it.
std::optional<UpgradeNotice> upgrade_notice();

// Records that the service demands at least `minimum_version` (from the
// updater's retired-version check), replacing any earlier notice, and logs
// the warning "Recording upgrade requirement from server min_version=...".
void record_upgrade_required(std::string minimum_version, std::optional<std::string> detail = std::nullopt);

// The application's name for upgrade_notice(): a copy of the pending notice.
inline std::optional<UpgradeNotice> pending_upgrade() { return upgrade_notice(); }

namespace detail {
// For tests only: no notice pending, as at the start of the process.
void reset_upgrade_notice_for_tests();
}  // namespace detail

}  // namespace kavrel::http
