#include "engine/mt/router/service_health.h"

#include <map>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "engine/host/time_source.h"

namespace kavrel::mt {

ServiceHealth::ServiceHealth(std::shared_ptr<host::TimeSource> time)
    : time_(time ? std::move(time) : host::system_time()), breaker_(kHttpBreaker, time_) {}

namespace {

struct Listeners {
  std::mutex m;
  std::vector<std::weak_ptr<ServiceHealth::Listener>> all;
};
Listeners& listeners() {
  static Listeners l;
  return l;
}

void tell(bool answering) {
  std::vector<std::shared_ptr<ServiceHealth::Listener>> now;
  {
    Listeners& l = listeners();
    std::lock_guard lock(l.m);
    std::erase_if(l.all, [](const auto& w) { return w.expired(); });
    for (const auto& w : l.all)
      if (auto fn = w.lock()) now.push_back(std::move(fn));
  }
  for (const auto& fn : now) (*fn)(answering);
}

}  // namespace

std::shared_ptr<void> ServiceHealth::listen(Listener listener) {
  auto kept = std::make_shared<Listener>(std::move(listener));
  Listeners& l = listeners();
  std::lock_guard lock(l.m);
  l.all.push_back(kept);
  return kept;
}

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
    last_probe_ = time_->monotonic();
  }
  log::warn("Cloud MT left a live line unanswered: live lines go to this computer until it answers again");
  tell(false);
}

void ServiceHealth::answered() {
  {
    std::lock_guard lock(m_);
    if (!holding_) return;
    holding_ = false;
  }
  log::info("Cloud MT answers again: live lines go to it again");
  tell(true);
}

bool ServiceHealth::start_probe() {
  std::lock_guard lock(m_);
  if (!holding_ || probing_) return false;
  const Instant now = time_->monotonic();
  if (gap_left(now) > Instant{0}) return false;
  probing_ = true;
  last_probe_ = now;
  return true;
}

bool ServiceHealth::probing() const {
  std::lock_guard lock(m_);
  return probing_;
}

std::chrono::milliseconds ServiceHealth::until_next_probe() const {
  std::lock_guard lock(m_);
  return gap_left(time_->monotonic());
}

ServiceHealth::Instant ServiceHealth::gap_left(Instant now) const {
  // A clock that went back behind the last copy keeps no copy waiting.
  if (!last_probe_ || now < *last_probe_) return Instant{0};
  const Instant since = now - *last_probe_;
  return since < kProbeGap ? Instant{kProbeGap} - since : Instant{0};
}

void ServiceHealth::probe_ended(bool service_answered) {
  {
    std::lock_guard lock(m_);
    probing_ = false;
  }
  if (!service_answered) return;
  // Failures counted while it did not answer keep no line from it now.
  if (breaker_.snapshot().circuit == Circuit::Open) breaker_.reset();
  answered();
}

bool ServiceHealth::start_watch() {
  std::lock_guard lock(m_);
  if (!holding_ || watching_) return false;
  watching_ = true;
  return true;
}

bool ServiceHealth::keep_watching() {
  std::lock_guard lock(m_);
  if (!holding_) watching_ = false;
  return watching_;
}

void ServiceHealth::watch_ended() {
  std::lock_guard lock(m_);
  watching_ = false;
}

}  // namespace kavrel::mt
