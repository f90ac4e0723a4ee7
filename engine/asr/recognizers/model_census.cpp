/*
 * Keeps one mutex-guarded map of entries, built on first use and shared by the process. Each
 * function holds the lock for its lookup or write, and entry() hands out a copy, so callers keep
 * no reference into the map.
 */
#include "engine/asr/recognizers/model_census.h"

#include <map>
#include <mutex>

namespace kavrel::asr::model_census {
namespace {

struct Census {
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> entries;
};

Census& census() {
  static Census instance;
  return instance;
}

}  // namespace

std::string record(LoadRecord load, double load_ms) {
  Census& c = census();
  // Copied before load is moved into the entry, since it is both key and return value.
  std::string id = load.model_id;
  std::lock_guard lock{c.mutex};
  c.entries[id] = Entry{std::move(load), load_ms, 0, 0};
  return id;
}

void note_session_time(const std::string& model_id, double ms) noexcept {
  Census& c = census();
  std::lock_guard lock{c.mutex};
  if (auto it = c.entries.find(model_id); it != c.entries.end()) {
    ++it->second.decodes;
    it->second.decode_ms += ms;
  }
}

std::optional<Entry> entry(const std::string& model_id) {
  Census& c = census();
  std::lock_guard lock{c.mutex};
  if (auto it = c.entries.find(model_id); it != c.entries.end()) return it->second;
  return std::nullopt;
}

}  // namespace kavrel::asr::model_census
