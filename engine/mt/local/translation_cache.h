#pragma once
// The on-device translator's expiring store of finished translations. Each
// entry remembers when it was stored; a lookup of an entry at least
// `lifetime` old removes it and answers nothing. The cache has no lock of its
// own: its owner serialises every call (a lookup may remove an entry).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavrel::host {
class TimeSource;
}

namespace kavrel::mt {

class TranslationCache {
 public:
  using Duration = std::chrono::milliseconds;

  // `time` defaults to the system clock. `capacity` is the owner's bound on
  // the number of entries; the cache does not enforce it.
  TranslationCache(std::size_t capacity, Duration lifetime, std::shared_ptr<host::TimeSource> time = nullptr);

  // The key the translator stores a text under: "{source}:{target}:{byte length}:{text}".
  static std::string key_for(std::string_view source, std::string_view target, std::string_view text);

  // A copy of the translation stored under exactly `key` while it is younger
  // than the lifetime; an older entry is removed.
  std::optional<std::string> get(const std::string& key);
  // Stores (or replaces) the translation under `key`, stamped now.
  void put(std::string key, std::string translation);

  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }
  Duration lifetime() const noexcept { return lifetime_; }

 private:
  struct Entry {
    std::string translation;
    Duration stored;  // monotonic
  };
  std::size_t capacity_;
  Duration lifetime_;
  std::shared_ptr<host::TimeSource> time_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kavrel::mt
