#include "engine/mt/router/service_health.h"

#include <map>
#include <utility>

#include "core/log/log.h"
#include "engine/host/time_source.h"

namespace kavrel::mt {

ServiceHealth::ServiceHealth(std::shared_ptr<host::TimeSource> time)
    : time_(time ? std::move(time) : host::system_time()), breaker_(kHttpBreaker, time_) {}

std::shared_ptr<ServiceHealth> ServiceHealth::of(const std::string& address) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<ServiceHealth>, std::less<>> known;
  std::lock_guard lock(m);
  auto& slot = known[address];
  if (!slot) slot = std::make_shared<ServiceHealth>();
  return slot;
}

bool ServiceHealth::holds_live_lines() const {
  std::lock_guard lock(m_);
  return holding_;
}

void ServiceHealth::live_line_unanswered() {
  {
    std::lock_guard lock(m_);
    if (holding_) return;
    holding_ = true;
  }
  log::warn("Cloud MT left a live line unanswered: live lines go to this computer until it answers again");
}

void ServiceHealth::answered() {
  {
    std::lock_guard lock(m_);
    if (!holding_) return;
    holding_ = false;
  }
  log::info("Cloud MT answers again: live lines go to it again");
}

bool ServiceHealth::start_probe() {
  std::lock_guard lock(m_);
  if (!holding_ || probing_) return false;
  const Instant now = time_->monotonic();
  if (last_probe_ && now >= *last_probe_ && now - *last_probe_ < kProbeGap) return false;
  probing_ = true;
  last_probe_ = now;
  return true;
}

bool ServiceHealth::probing() const {
  std::lock_guard lock(m_);
  return probing_;
}

void ServiceHealth::probe_ended(bool service_answered) {
  {
    std::lock_guard lock(m_);
    probing_ = false;
  }
  if (service_answered) answered();
}

}  // namespace kavrel::mt
