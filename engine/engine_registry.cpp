/*
 * Keeps one process-wide list of engine entries in the order they were added, along with the
 * counter that numbers engines. Changes take the list's lock exclusively and lookups share it, so
 * several threads can read at once. An engine's entry carries its number and is removed by that
 * number.
 */
#include "engine/engine_registry.h"

#include <algorithm>
#include <shared_mutex>
#include <vector>

namespace kavrel::engine::registry {

namespace {

std::atomic<std::uint64_t> g_next_number{1};

struct Registry {
  std::shared_mutex lock;
  std::vector<RegistryEntry> entries;
};

Registry& the_registry() {
  // Never destroyed: engines may be released by threads that outlive static destruction.
  static auto* r = new Registry();
  return *r;
}

}  // namespace

std::uint64_t next_engine_number() noexcept { return g_next_number.fetch_add(1); }

void add(RegistryEntry entry) {
  Registry& r = the_registry();
  std::unique_lock w(r.lock);
  r.entries.push_back(std::move(entry));
}

// A stable partition keeps the remaining entries in registration order, which the backward scan in
// newest_live_entry relies on. With entries 1, 2 and 3, releasing 2 leaves 1 and 3; an unknown
// number removes nothing.
void release_owned(std::uint64_t number) {
  Registry& r = the_registry();
  std::vector<RegistryEntry> dropped;
  {
    std::unique_lock w(r.lock);
    auto it = std::stable_partition(r.entries.begin(), r.entries.end(),
                                    [number](const RegistryEntry& e) { return e.number != number; });
    dropped.assign(std::make_move_iterator(it), std::make_move_iterator(r.entries.end()));
    r.entries.erase(it, r.entries.end());
  }
  // The entries' objects are released here, outside the lock.
}

std::shared_ptr<const EngineContext> newest_live_entry() {
  Registry& r = the_registry();
  std::shared_lock rd(r.lock);
  for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
    // A null cell, or one already cleared, is passed over so that an older engine can answer.
    if (!it->context) continue;
    if (auto context = it->context->get()) return context;
  }
  return nullptr;
}

bool any_busy() {
  Registry& r = the_registry();
  std::shared_lock rd(r.lock);
  return std::any_of(r.entries.begin(), r.entries.end(),
                     [](const RegistryEntry& e) { return e.busy && e.busy->load(); });
}

std::size_t size() {
  Registry& r = the_registry();
  std::shared_lock rd(r.lock);
  return r.entries.size();
}

}  // namespace kavrel::engine::registry
