#pragma once
// The on-device translator's expiring store of finished translations. Each
// entry remembers when it was stored; a lookup of an entry at least
// `lifetime` old removes it and answers nothing. A full cache makes room by
// dropping its oldest entry (by insertion, not by use). The cache has no lock
// of its own: its owner serialises every call (a lookup may remove an entry).

#include <chrono>
#include <cstddef>
#include <cstdint>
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

  // `time` defaults to the system clock. A capacity of 0 keeps one entry.
  TranslationCache(std::size_t capacity, Duration lifetime, std::shared_ptr<host::TimeSource> time = nullptr);

  // The key the translator stores a text under: "{source}:{target}:{byte length}:{text}".
  static std::string key_for(std::string_view source, std::string_view target, std::string_view text);

  // A copy of the translation stored under exactly `key` while it is younger
  // than the lifetime; an older entry is removed.
  std::optional<std::string> get(const std::string& key);
  // The same, with how sure its translator was of it.
  std::optional<std::pair<std::string, float>> get_scored(const std::string& key);
  // Stores (or replaces) the translation under `key`, stamped now, with how sure its translator
  // was of it. When the cache holds `capacity` entries or more, the oldest one goes first, even
  // when `key` itself is held (it is then replaced in place).
  void insert(std::string key, std::string translation, float confidence = 1.0F);
  // Forgets every translation (a model that made them has given way to another).
  void clear() noexcept { entries_.clear(); }

  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }
  Duration lifetime() const noexcept { return lifetime_; }

 private:
  struct Entry {
    std::string translation;
    Duration stored;  // monotonic
    float confidence = 1.0F;
  };
  // Keys are hashed with a key drawn once per process, so texts chosen to
  // collide cannot slow the table down.
  struct KeyHash {
    std::size_t operator()(const std::string& key) const noexcept;
  };
  std::size_t capacity_;
  Duration lifetime_;
  std::shared_ptr<host::TimeSource> time_;
  std::unordered_map<std::string, Entry, KeyHash> entries_;
};

}  // namespace kavrel::mt
