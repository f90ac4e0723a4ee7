#pragma once
// The language pairs whose translation stands paused: a final of the pair stood untranslated for a
// reason the player is told of ("mt-asr-only": original words only). The notice goes up when the
// first pair pauses and the notice of translation working again only once no pair is paused, so
// that a pair translated here while another waits for the service says neither, and nothing flaps.
// A pause of every pair (the empty pair: no translator at all) ends with any line translated.
// Thread-safe.

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace kavrel::pipeline::tasks {

class PausedPairs {
 public:
  // `source` → `target` is paused; true when no pair was paused before (the notice goes up now).
  bool pause(std::string_view source, std::string_view target) {
    std::lock_guard lock(m_);
    const bool first = paused_.empty();
    paused_.insert(key(source, target));
    return first;
  }
  // Every pair is paused; true when no pair was paused before.
  bool pause_all() { return pause({}, {}); }
  // A line of `source` → `target` was translated; true when that made the last paused pair
  // translate again (the notice of recovery goes out now).
  bool resume(std::string_view source, std::string_view target) {
    std::lock_guard lock(m_);
    if (paused_.empty()) return false;
    paused_.erase(key(source, target));
    paused_.erase(key({}, {}));
    return paused_.empty();
  }
  bool any() const {
    std::lock_guard lock(m_);
    return !paused_.empty();
  }
  void clear() {
    std::lock_guard lock(m_);
    paused_.clear();
  }

 private:
  static std::string key(std::string_view source, std::string_view target) {
    std::string k(source);
    k += '>';
    k += target;
    return k;
  }
  mutable std::mutex m_;
  std::set<std::string> paused_;
};

}  // namespace kavrel::pipeline::tasks
