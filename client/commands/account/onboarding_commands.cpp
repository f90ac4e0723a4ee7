/*
 * Keeps one optional time in the install record and answers three commands from it. The commands
 * hand default_dir() to has_completed or set_completed, which call it for the folder each time, so
 * the same work can run on another folder source. Reading turns a failure into a plain false,
 * while writing passes the failure's text back to the page.
 */
#include "client/commands/account/onboarding_commands.h"

#include <mutex>

#include "client/updater/install_id.h"
#include "core/log/log.h"

namespace kavrel::commands::onboarding {

namespace iid = client::install_id;

DataDir default_dir() {
  return []() -> std::expected<std::filesystem::path, std::string> {
    auto dir = iid::default_data_dir();
    if (!dir) return std::unexpected(dir.error().message);
    return *dir;
  };
}

bool has_completed(const DataDir& dir_of) {
  auto dir = dir_of();
  if (!dir) {
    KLOG_WARN("cannot determine install data dir — treating user as not-onboarded error={}", dir.error());
    return false;
  }
  auto record = iid::load_or_create(*dir);
  if (!record) {
    KLOG_WARN("install.json load failed — treating user as not-onboarded error={}", record.error().text());
    return false;
  }
  // Only the presence of a time counts; its text is not parsed or compared.
  return record->onboarding_completed_at.has_value();
}

std::expected<void, std::string> set_completed(const DataDir& dir_of, bool completed) {
  auto dir = dir_of();
  if (!dir) return std::unexpected(dir.error());
  {
    // The lock covers load, change and write as one step. Without it, a change that another holder
    // of this lock wrote in between would be overwritten by the older record.
    std::lock_guard lock(iid::record_lock());
    auto record = iid::load_or_create_locked(*dir);
    if (!record) return std::unexpected(record.error().message);
    // Marking a completed record again replaces the earlier time with the present one.
    record->onboarding_completed_at = completed ? std::optional(iid::utc_now_text()) : std::nullopt;
    if (auto ok = iid::write(*dir / iid::kFileName, *record); !ok) return std::unexpected(ok.error().message);
  }
  if (completed)
    KLOG_INFO("onboarding marked complete in install.json");
  else
    KLOG_INFO("onboarding reset in install.json");
  return {};
}

Outcome has_completed_onboarding(Call&) { return reply_bool(has_completed(default_dir())); }

Outcome mark_onboarding_completed(Call&) {
  auto done = set_completed(default_dir(), true);
  if (!done) return std::unexpected(std::move(done.error()));
  return reply_null();
}

Outcome reset_onboarding(Call&) {
  auto done = set_completed(default_dir(), false);
  if (!done) return std::unexpected(std::move(done.error()));
  return reply_null();
}

}  // namespace kavrel::commands::onboarding
