#pragma once
// Sharing the recognition lanes among the capture sources. There are more
// sources than lanes, so once per router tick the dispatcher decides who each
// lane serves: a source with speech to recognise gets a free lane at once,
// otherwise it waits in a queue ordered by priority and by how long it has
// waited, and after waiting long enough it may take a lane from a holder of
// no higher priority - sooner when the holder is not in the middle of an
// utterance. Owned by the router and used only from its tick; no lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace kavrel::pipeline::intake {

struct LaneSlot {
  std::uint32_t occupied = 0;
  std::uint32_t source_id = 0;  // valid while occupied
  std::chrono::steady_clock::time_point since{};  // last assigned or released
};

// What one source wants of the lanes this tick, built by the router.
struct SourceDemand {
  std::optional<std::chrono::steady_clock::time_point> waiting_since;  // present while it has speech to recognise
  std::optional<std::chrono::steady_clock::time_point> last_activity;
  std::uint32_t source_id = 0;
  std::uint8_t holds_utterance = 0;  // inside an utterance that must not be cut
  std::uint8_t priority = 0;         // desktop 0, game 1
};

struct LaneEvent {
  static constexpr std::uint8_t kReleased = 0;
  static constexpr std::uint8_t kAssigned = 1;

  std::uint8_t kind = kReleased;
  std::uint8_t was_busy = 0;  // releases only
  std::uint32_t source_id = 0;
  std::uint64_t lane = 0;

  bool operator==(const LaneEvent&) const = default;
};

class LaneDispatcher {
 public:
  using Clock = std::chrono::steady_clock;

  // `lanes` free lanes, each with since = `now`.
  LaneDispatcher(std::size_t lanes, Clock::time_point now);

  // One tick: releases lanes nobody needs, then hands lanes to waiting sources
  // in queue order. `busy[lane]` says the lane still has work in flight; a lane
  // beyond `busy` is not busy. Returns the events in the order they happened.
  std::vector<LaneEvent> dispatch(Clock::time_point now, std::span<const SourceDemand> demands,
                                  std::span<const bool> busy);

  // Frees every lane (releases with was_busy 0, in lane order) and forgets every re-queue time.
  std::vector<LaneEvent> release_all(Clock::time_point now);

  // The instant a demand queues by: its waiting_since (now when absent), or
  // the time it lost its lane while still waiting, when that is later.
  Clock::time_point queue_key(const SourceDemand& demand, Clock::time_point now) const;

  std::span<const LaneSlot> lanes() const noexcept { return lanes_; }
  const std::map<std::uint32_t, Clock::time_point>& requeue() const noexcept { return requeue_; }

 private:
  std::vector<LaneSlot> lanes_;
  std::map<std::uint32_t, Clock::time_point> requeue_;
};

}  // namespace kavrel::pipeline::intake
