/*
 * Keeps translations in a hash map, stamped with monotonic time on insert. Expiry is lazy: an old
 * entry stays, and counts towards the size, until it is looked up, evicted, replaced or cleared.
 */
#include "engine/mt/local/translation_cache.h"

#include <random>

#include <fmt/format.h>

#include "engine/host/time_source.h"
#include "engine/mt/local/text_key.h"

namespace kavrel::mt {

TranslationCache::TranslationCache(std::size_t capacity, Duration lifetime, std::shared_ptr<host::TimeSource> time)
    : capacity_(capacity), lifetime_(lifetime), time_(time ? std::move(time) : host::system_time()) {}

std::string TranslationCache::key_for(std::string_view source, std::string_view target, std::string_view text) {
  return fmt::format("{}:{}:{}:{}", source, target, text.size(), text);
}

std::optional<std::string> TranslationCache::get(const std::string& key) {
  auto scored = get_scored(key);
  if (!scored) return std::nullopt;
  // Moves out of the copy get_scored made; the stored entry keeps its text.
  return std::move(scored->first);
}

std::optional<std::pair<std::string, float>> TranslationCache::get_scored(const std::string& key) {
  if (entries_.empty()) return std::nullopt;
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const Duration now = time_->monotonic();
  // A stamp later than the present counts as age zero, not as a negative age.
  const Duration age = it->second.stored > now ? Duration{0} : now - it->second.stored;
  if (age < lifetime_) return std::pair{it->second.translation, it->second.confidence};
  entries_.erase(it);
  return std::nullopt;
}

void TranslationCache::insert(std::string key, std::string translation, float confidence) {
  // Runs before the key is looked up: with capacity 2, re-inserting the newer of two entries drops
  // the older and leaves one. The empty check keeps erase off an empty map when the capacity is 0.
  if (!entries_.empty() && entries_.size() >= capacity_) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.stored < oldest->second.stored) oldest = it;
    }
    entries_.erase(oldest);
  }
  const Duration now = time_->monotonic();
  if (const auto held = entries_.find(key); held != entries_.end()) {
    held->second = Entry{std::move(translation), now, confidence};
  } else {
    entries_.emplace(std::move(key), Entry{std::move(translation), now, confidence});
  }
}

std::size_t TranslationCache::KeyHash::operator()(const std::string& key) const noexcept {
  struct ProcessKey {
    std::uint64_t k0;
    std::uint64_t k1;
  };
  // Drawn once and shared by every cache in the process; the hash of a key must not change while a
  // map holds it.
  static const ProcessKey process_key = [] {
    std::random_device source;
    const auto draw = [&source] { return (static_cast<std::uint64_t>(source()) << 32) ^ source(); };
    const std::uint64_t k0 = draw();
    return ProcessKey{k0, draw()};
  }();
  return static_cast<std::size_t>(siphash13(process_key.k0, process_key.k1, key));
}

}  // namespace kavrel::mt
