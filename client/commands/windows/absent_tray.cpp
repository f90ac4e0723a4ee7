#include "client/commands/windows/absent_tray.h"

#include <utility>

#include "core/log/log.h"

namespace kavrel::commands {

void AbsentTray::note_absent() {
  // Called with m_ held.
  if (noted_) return;
  noted_ = true;
  log::info("[TRAY] no tray icon is installed for the commands; menu state and labels are kept, not drawn");
}

void AbsentTray::push_state(client::tray::TraySyncPayload state) {
  std::lock_guard lock(m_);
  note_absent();
  state_ = std::move(state);
}

void AbsentTray::push_labels(client::tray::TrayLabels labels) {
  std::lock_guard lock(m_);
  note_absent();
  labels_ = std::move(labels);
}

std::optional<client::tray::TraySyncPayload> AbsentTray::last_state() const {
  std::lock_guard lock(m_);
  return state_;
}

std::optional<client::tray::TrayLabels> AbsentTray::last_labels() const {
  std::lock_guard lock(m_);
  return labels_;
}

}  // namespace kavrel::commands
