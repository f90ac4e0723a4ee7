#pragma once
// Holds back the background sync of a game's content packs for an account:
// after a sync begins, the same game and account are not synced again for an
// hour unless the sync is forced or brings a pack slot the hold has not seen.
// One gate per process.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kavrel::resources::packs {

class PackSyncGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kHold{3600};
  // Above this many records a passing sync first forgets the expired ones.
  static constexpr std::size_t kPruneAbove = 255;

  struct Record {
    Clock::time_point hold_until;
    // The owned slots (lower-cased) the syncs of this hold brought; none: the
    // hold covers every slot.
    std::optional<std::set<std::string>> owned;
  };

  // The process's gate.
  static PackSyncGate& process();

  // True when the sync of `game_id` for `user_id` may run now (and records a
  // new hold), false when it is to be skipped (nothing changes).
  bool begin(std::string_view game_id, std::string_view user_id, const std::vector<std::string>& owned_slots,
             bool force, Clock::time_point now);

  // After a sync of (game, user): the hold from `now` that its outcome asks. A rate-limited
  // sync holds for the service's retry-after when that is at least an hour (at most a day),
  // else an hour; a failed sync 5 minutes; a signed-out or unavailable one drops the record,
  // so that the next sync passes (nothing was learned from the service); the others an hour.
  void record_outcome(std::string_view game_id, std::string_view user_id, std::string_view status,
                      std::optional<std::uint64_t> retry_after_s, Clock::time_point now);

  // The record of (game, user), for inspection.
  std::optional<Record> record(std::string_view game_id, std::string_view user_id) const;
  std::size_t size() const;

 private:
  struct Key {
    std::string game;
    std::string user;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };

  mutable std::mutex lock_;
  std::unordered_map<Key, Record, KeyHash> records_;
};

}  // namespace kavrel::resources::packs
