/*
 * Keeps one queue of tickets per text and target, with one mutex guarding the queues, the total
 * count and the sequence counter. Tickets join at the back and leave from the front, so each queue
 * stays in arrival order. No empty queue outlives a call, and count_ always equals the sum of the
 * queue lengths.
 */
#include "engine/mt/cloud/pending_upgrades.h"

#include "engine/host/time_source.h"

namespace kavrel::mt::cloud {

PendingUpgrades::PendingUpgrades(std::shared_ptr<host::TimeSource> time) : time_(std::move(time)) {}

bool PendingUpgrades::expired(const Entry& entry, std::chrono::milliseconds now) const {
  // Age in whole seconds; a clock that went backwards reads as age 0.
  if (now < entry.stored) return false;
  // The cast drops fractions: an age of 29.999 s counts as 29 and is fresh, 30.000 s is expired.
  return std::chrono::duration_cast<std::chrono::seconds>(now - entry.stored) >= kLifetime;
}

void PendingUpgrades::put(std::string_view text, std::string_view target, std::string ticket) {
  const auto now = time_->monotonic();
  std::lock_guard lock(m_);
  for (auto it = queues_.begin(); it != queues_.end();) {
    auto& q = it->second;
    while (!q.empty() && expired(q.front(), now)) {
      q.pop_front();
      --count_;
    }
    it = q.empty() ? queues_.erase(it) : std::next(it);
  }
  while (count_ >= kCapacity && !queues_.empty()) {
    auto oldest = queues_.begin();
    // Comparing the fronts is enough, as each has the lowest seq of its queue; front() relies on
    // no queue being empty.
    for (auto it = queues_.begin(); it != queues_.end(); ++it)
      if (it->second.front().seq < oldest->second.front().seq) oldest = it;
    oldest->second.pop_front();
    --count_;
    if (oldest->second.empty()) queues_.erase(oldest);
  }
  queues_[Key{std::string(text), std::string(target)}].push_back(Entry{std::move(ticket), now, next_seq_++});
  ++count_;
}

std::optional<std::string> PendingUpgrades::take(std::string_view text, std::string_view target) {
  const auto now = time_->monotonic();
  std::lock_guard lock(m_);
  auto it = queues_.find(Key{std::string(text), std::string(target)});
  if (it == queues_.end()) return std::nullopt;
  std::optional<std::string> out;
  auto& q = it->second;
  // Stops at the first fresh ticket, which has then left the queue, so no ticket is handed out
  // twice.
  while (!q.empty() && !out) {
    Entry e = std::move(q.front());
    q.pop_front();
    --count_;
    if (!expired(e, now)) out = std::move(e.ticket);
  }
  if (q.empty()) queues_.erase(it);
  return out;
}

std::size_t PendingUpgrades::size() const {
  std::lock_guard lock(m_);
  return count_;
}

}  // namespace kavrel::mt::cloud
