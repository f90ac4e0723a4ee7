/*
 * Keeps one process-wide upgrade notice behind a mutex: a 426 status or an explicit record
 * replaces it, and readers get a copy made under the lock rather than a reference into the slot.
 */
#include "core/http/upgrade_required.h"

#include <mutex>
#include <utility>

#include "core/http/client_identity.h"
#include "core/log/log.h"

namespace kavrel::http {
namespace {

struct UpgradeSlot {
  std::mutex m;
  std::optional<UpgradeNotice> notice;
};

UpgradeSlot& slot() {
  static UpgradeSlot s;  // created on first use
  return s;
}

}  // namespace

bool check_upgrade_required(int status) {
  if (status != 426) return false;
  log::warn("Server returned 426 Upgrade Required -- client version {} is below minimum",
            client_identity().version);
  UpgradeSlot& s = slot();
  std::lock_guard lock(s.m);
  s.notice = UpgradeNotice{};
  return true;
}

bool check_upgrade_required(const Response& response) { return check_upgrade_required(response.status); }

void record_upgrade_required(std::string minimum_version, std::optional<std::string> detail) {
  // Logged before the move below, which leaves `minimum_version` with an unspecified value.
  log::warn("Recording upgrade requirement from server min_version={}", minimum_version);
  std::optional<UpgradeNotice> notice(UpgradeNotice{std::move(minimum_version), std::move(detail)});
  UpgradeSlot& s = slot();
  std::lock_guard lock(s.m);
  // The old notice ends up in the local, which was declared before the lock and so is destroyed
  // after the mutex is released.
  s.notice.swap(notice);
}

std::optional<UpgradeNotice> upgrade_notice() {
  UpgradeSlot& s = slot();
  std::lock_guard lock(s.m);
  return s.notice;
}

namespace detail {
void reset_upgrade_notice_for_tests() {
  UpgradeSlot& s = slot();
  std::lock_guard lock(s.m);
  s.notice.reset();
}
}  // namespace detail

}  // namespace kavrel::http
