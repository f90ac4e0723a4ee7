#pragma once
// Upgrade tickets between the translation that received them and the upgrade
// task that redeems them. The service leaves a ticket when a better (LLM)
// translation of a final segment will follow; the ticket is kept under the
// segment's source text and target language, lives 30 s, and the whole store
// holds at most 256 of them (the oldest goes first). One store per cloud
// client; safe from any thread, the lock is held only for the map operations.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavrel::host {
class TimeSource;
}

namespace kavrel::mt::cloud {

class PendingUpgrades {
 public:
  static constexpr std::chrono::seconds kLifetime{30};
  static constexpr std::size_t kCapacity = 256;

  explicit PendingUpgrades(std::shared_ptr<host::TimeSource> time);

  // Drops expired tickets, makes room under the capacity, then appends.
  void put(std::string_view text, std::string_view target, std::string ticket);
  // The oldest fresh ticket of (text, target), or none; expired ones met on the way are dropped.
  std::optional<std::string> take(std::string_view text, std::string_view target);
  std::size_t size() const;

 private:
  using Key = std::pair<std::string, std::string>;
  struct Entry {
    std::string ticket;
    std::chrono::milliseconds stored;
    std::uint64_t seq;  // arrival order, which also breaks ties of equal instants
  };
  bool expired(const Entry& entry, std::chrono::milliseconds now) const;

  std::shared_ptr<host::TimeSource> time_;
  mutable std::mutex m_;
  std::map<Key, std::deque<Entry>, std::less<>> queues_;
  std::size_t count_ = 0;
  std::uint64_t next_seq_ = 0;
};

}  // namespace kavrel::mt::cloud
