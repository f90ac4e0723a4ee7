#pragma once
// The language pairs whose translation stands paused: a final of the pair stood untranslated for a
// reason the player is told of ("mt-asr-only": original words only). The notice goes up when a
// pair pauses while no pair translates (a pair translates from its translated line until it
// pauses), and the notice of translation working again only once no pair is paused after the
// notice went up: a pair translated here while another waits for the service says neither, and
// nothing flaps. A pause of every pair (the empty pair: no translator at all) ends with any line
// translated. Thread-safe.

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace kavrel::pipeline::tasks {

class PausedPairs {
 public:
  // `source` → `target` is paused; true when the notice goes up now (no notice stood, and no
  // other pair translates).
  bool pause(std::string_view source, std::string_view target) {
    std::lock_guard lock(m_);
    const std::string k = key(source, target);
    paused_.insert(k);
    translating_.erase(k);
    if (source.empty() && target.empty()) translating_.clear();
    if (told_ || !translating_.empty()) return false;
    told_ = true;
    return true;
  }
  // Every pair is paused; true when the notice goes up now.
  bool pause_all() { return pause({}, {}); }
  // A line of `source` → `target` was translated; true when that made the last paused pair
  // translate again after the notice went up (the notice of recovery goes out now).
  bool resume(std::string_view source, std::string_view target) {
    std::lock_guard lock(m_);
    translating_.insert(key(source, target));
    if (paused_.empty()) return false;
    paused_.erase(key(source, target));
    paused_.erase(key({}, {}));
    if (!paused_.empty() || !told_) return false;
    told_ = false;
    return true;
  }
  bool any() const {
    std::lock_guard lock(m_);
    return !paused_.empty();
  }
  void clear() {
    std::lock_guard lock(m_);
    paused_.clear();
    translating_.clear();
    told_ = false;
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
  std::set<std::string> translating_;
  // The paused notice stands (went up, and no recovery notice followed it).
  bool told_ = false;
};

}  // namespace kavrel::pipeline::tasks
