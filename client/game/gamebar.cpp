#include "client/game/gamebar.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace kavrel::client::gamebar {

namespace {

std::atomic<std::uint64_t> g_generation{0};

struct Recorded {
  std::uint64_t generation = 0;
  WidgetStats stats;
};

std::mutex g_slot_lock;
std::optional<Recorded> g_slot;

}  // namespace

void note_audio_started() noexcept { g_generation.fetch_add(1); }

std::uint64_t audio_start_generation() noexcept { return g_generation.load(); }

void record(std::uint64_t generation, const WidgetStats& stats) {
  std::lock_guard held(g_slot_lock);
  g_slot = Recorded{generation, stats};
}

RunStats run_stats() {
  // The counter is read before the slot: a start in between makes the generations differ,
  // and the older figures read as zeros.
  RunStats out;
  out.generation = g_generation.load();
  std::lock_guard held(g_slot_lock);
  if (g_slot && g_slot->generation == out.generation) out.widget = g_slot->stats;
  return out;
}

}  // namespace kavrel::client::gamebar
