#include "client/screen_capture/ocr_sessions.h"

namespace kavrel::client::screen_capture {

void SessionTable::insert(const std::string& session_id, SessionSlot slot) {
  std::optional<SessionSlot> replaced;
  {
    std::lock_guard lock(m_);
    auto it = slots_.find(session_id);
    if (it == slots_.end()) {
      slots_.emplace(session_id, std::move(slot));
      return;
    }
    replaced.emplace(std::move(it->second));
    it->second = std::move(slot);
  }
  // The replaced slot (and whatever its handles keep alive) goes outside the lock.
}

std::optional<SessionSlot> SessionTable::remove(const std::string& session_id) {
  std::lock_guard lock(m_);
  auto it = slots_.find(session_id);
  if (it == slots_.end()) return std::nullopt;
  std::optional<SessionSlot> out(std::move(it->second));
  slots_.erase(it);
  return out;
}

bool SessionTable::with_slot(const std::string& session_id, const std::function<void(SessionSlot&)>& f) {
  std::lock_guard lock(m_);
  auto it = slots_.find(session_id);
  if (it == slots_.end()) return false;
  f(it->second);
  return true;
}

bool SessionTable::contains(const std::string& session_id) {
  std::lock_guard lock(m_);
  return slots_.contains(session_id);
}

std::size_t SessionTable::size() {
  std::lock_guard lock(m_);
  return slots_.size();
}

}  // namespace kavrel::client::screen_capture
