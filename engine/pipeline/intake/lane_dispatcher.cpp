/*
 * Decides which waiting sources hold the recognition lanes. A dispatch first frees lanes whose
 * holder vanished or went quiet, then walks the waiting sources in priority order, giving each a
 * free lane or, after a long enough wait, one taken from a holder of equal or lower priority. Lane
 * slots and requeue times persist between calls, so the caller passes the current time, demands
 * and busy flags on each one. The returned events list the changes in the order they were made.
 */
#include "engine/pipeline/intake/lane_dispatcher.h"

#include <algorithm>

namespace kavrel::pipeline::intake {

// The intake reads the audio domain's rings, sources and devices throughout.
using namespace kavrel::audio;

namespace {

using DispatchClock = LaneDispatcher::Clock;

constexpr std::int64_t kQuietHoldSeconds = 2;   // a quiet holder keeps its lane this long while nobody waits
constexpr std::int64_t kForceSeconds = 10;      // after this long a waiter ignores the holder's utterance
constexpr std::int64_t kHigherPrioritySeconds = 1;
constexpr std::int64_t kEqualPrioritySeconds = 6;

// Whole seconds from `from` to `now`, 0 when `from` lies ahead.
std::int64_t dispatch_whole_seconds(DispatchClock::time_point from, DispatchClock::time_point now) {
  // The cast drops the fraction, so limits count completed seconds: a wait of 5.9 s gives 5 and
  // does not yet meet a limit of 6.
  if (from >= now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - from).count();
}

const SourceDemand* dispatch_find(std::span<const SourceDemand> demands, std::uint32_t id) {
  for (const auto& d : demands) {
    if (d.source_id == id) return &d;
  }
  return nullptr;
}

// A lane beyond the end of the span counts as not busy.
bool dispatch_busy(std::span<const bool> busy, std::size_t lane) { return lane < busy.size() && busy[lane]; }

}  // namespace

LaneDispatcher::LaneDispatcher(std::size_t lanes, Clock::time_point now) : lanes_(lanes, LaneSlot{0, 0, now}) {}

// The later of the waiting start and the time the source last lost its lane. Without the latter, a
// source with audio waiting for 20 s would count as overdue right after being displaced and could
// force its way back at the next dispatch.
LaneDispatcher::Clock::time_point LaneDispatcher::queue_key(const SourceDemand& demand, Clock::time_point now) const {
  const Clock::time_point key = demand.waiting_since.value_or(now);
  const auto requeued = requeue_.find(demand.source_id);
  return requeued != requeue_.end() && requeued->second > key ? requeued->second : key;
}

std::vector<LaneEvent> LaneDispatcher::dispatch(Clock::time_point now, std::span<const SourceDemand> demands,
                                                std::span<const bool> busy) {
  // A requeue time matters only while its source keeps waiting; once the source is gone or has
  // caught up, its next wait counts from its own start.
  std::erase_if(requeue_, [&](const auto& entry) {
    const SourceDemand* d = dispatch_find(demands, entry.first);
    return d == nullptr || !d->waiting_since;
  });

  struct Candidate {
    const SourceDemand* demand;
    Clock::time_point key;
  };
  std::vector<Candidate> candidates;
  for (const auto& d : demands) {
    if (!d.waiting_since) continue;
    const bool holds_lane = std::any_of(lanes_.begin(), lanes_.end(), [&](const LaneSlot& s) {
      return s.occupied != 0 && s.source_id == d.source_id;
    });
    if (!holds_lane) candidates.push_back({&d, queue_key(d, now)});
  }
  // Higher priority first, then the longest wait, then the lower id, so equal cases do not depend
  // on the order of the demands.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.demand->priority != b.demand->priority) return a.demand->priority > b.demand->priority;
    if (a.key != b.key) return a.key < b.key;
    return a.demand->source_id < b.demand->source_id;
  });

  std::vector<LaneEvent> events;
  // The event is recorded before the slot changes and carries whether the lane was busy when its
  // holder lost it.
  const auto release = [&](std::size_t lane, bool was_busy) {
    LaneSlot& slot = lanes_[lane];
    events.push_back({LaneEvent::kReleased, static_cast<std::uint8_t>(was_busy ? 1 : 0), slot.source_id, lane});
    slot.occupied = 0;
    slot.since = now;
  };

  for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
    const LaneSlot& slot = lanes_[lane];
    if (slot.occupied == 0) continue;
    const SourceDemand* holder = dispatch_find(demands, slot.source_id);
    if (holder == nullptr) {
      release(lane, dispatch_busy(busy, lane));
      continue;
    }
    // Audio still waiting or a busy lane protects the holder here; such a lane can only change
    // hands in the takeover step below.
    if (dispatch_busy(busy, lane) || holder->waiting_since) continue;
    const bool recently_active = holder->last_activity &&
                                 dispatch_whole_seconds(*holder->last_activity, now) < kQuietHoldSeconds;
    // One waiting candidate is enough to end the quiet hold. With no candidate, a holder last
    // active 1.9 s ago stays (1 whole second) and one at 2 s is released.
    if (!(recently_active && candidates.empty())) release(lane, false);
  }

  // Marks lanes given out in this call, so a later candidate cannot take one from a source that
  // has just received it.
  std::vector<bool> assigned(lanes_.size(), false);
  for (const Candidate& c : candidates) {
    std::optional<std::size_t> chosen;
    for (std::size_t lane = 0; lane < lanes_.size() && !chosen; ++lane) {
      if (lanes_[lane].occupied == 0 && !assigned[lane]) chosen = lane;
    }
    if (!chosen) {
      const std::int64_t waited = dispatch_whole_seconds(c.key, now);
      const SourceDemand* best_holder = nullptr;
      for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
        const LaneSlot& slot = lanes_[lane];
        if (slot.occupied == 0 || assigned[lane]) continue;
        const SourceDemand* holder = dispatch_find(demands, slot.source_id);
        // A holder of higher priority is never displaced, however long the candidate has waited.
        if (holder == nullptr || holder->priority > c.demand->priority) continue;
        // Under 10 s the holder's utterance is respected and the wait depends on priority: 1 s
        // against a lower one, 6 s against an equal one. From 10 s on both checks are skipped, so
        // even a holder in mid-utterance can lose its lane.
        if (waited < kForceSeconds) {
          if (holder->holds_utterance != 0) continue;
          const std::int64_t needed =
              holder->priority < c.demand->priority ? kHigherPrioritySeconds : kEqualPrioritySeconds;
          if (waited < needed) continue;
        }
        // Lowest holder priority, then the earliest since, then the lowest index (the scan order).
        if (best_holder == nullptr || holder->priority < best_holder->priority ||
            (holder->priority == best_holder->priority && slot.since < lanes_[*chosen].since)) {
          best_holder = holder;
          chosen = lane;
        }
      }
      if (!chosen) continue;
      release(*chosen, dispatch_busy(busy, *chosen));
      // The displaced source starts a new wait now; it was not among this call's candidates, so it
      // competes again at the next dispatch.
      if (best_holder->waiting_since) requeue_[best_holder->source_id] = now;
    }
    LaneSlot& slot = lanes_[*chosen];
    slot.occupied = 1;
    slot.source_id = c.demand->source_id;
    slot.since = now;
    requeue_.erase(c.demand->source_id);
    assigned[*chosen] = true;
    events.push_back({LaneEvent::kAssigned, 0, c.demand->source_id, *chosen});
  }
  return events;
}

// Frees every occupied lane at once, with the busy flag 0 in each event, and forgets the requeue
// times so that later waits start fresh.
std::vector<LaneEvent> LaneDispatcher::release_all(Clock::time_point now) {
  std::vector<LaneEvent> events;
  for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
    LaneSlot& slot = lanes_[lane];
    if (slot.occupied == 0) continue;
    events.push_back({LaneEvent::kReleased, 0, slot.source_id, lane});
    slot.occupied = 0;
    slot.since = now;
  }
  requeue_.clear();
  return events;
}

}  // namespace kavrel::pipeline::intake
