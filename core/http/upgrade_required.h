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

// The notice of the last 426 answer, if any arrived in this process.
std::optional<UpgradeNotice> upgrade_notice();

}  // namespace kavrel::http
