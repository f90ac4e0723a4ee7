#include "engine/host/host_state.h"

#include <atomic>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/json/record.h"
#include "core/log/log.h"

template <>
struct kavrel::json::Describe<kavrel::host::HostState> {
  using T = kavrel::host::HostState;
  static constexpr std::string_view name = "HostState";
  static constexpr auto fields = std::tuple{
      field("signed_in", &T::signed_in).defaulted(false),
      field("clip_consent", &T::clip_consent).defaulted(false),
      field("clip_collector", &T::clip_collector),
      field("training_samples", &T::training_samples).defaulted(false),
  };
};
KAVREL_JSON_DEFINE(kavrel::host::HostState);

namespace kavrel::host {

namespace {

// Process-wide and never destroyed: engines may be released on any thread at exit.
struct StateStore {
  std::shared_mutex lock;
  HostState state;
};
StateStore& state_store() {
  static auto* store = new StateStore();
  return *store;
}

struct Gate {
  std::atomic<bool> collection_allowed{false};
  std::atomic<bool> collector_active{false};
  std::mutex setter_lock;
  std::mutex list_lock;
  std::vector<std::weak_ptr<ClipCollector>> collectors;
};
Gate& gate() {
  static auto* g = new Gate();
  return *g;
}

}  // namespace

namespace host_state {
HostState current();
}  // namespace host_state

namespace {

void prune_released(std::vector<std::weak_ptr<ClipCollector>>& list) {
  std::erase_if(list, [](const std::weak_ptr<ClipCollector>& c) { return c.expired(); });
}

// Under the setter lock: sets both flags from the stored state and returns the live collectors
// to clear when the collector has just stopped being active.
std::vector<std::shared_ptr<ClipCollector>> recompute_flags() {
  const HostState state = host_state::current();
  Gate& g = gate();
  g.collection_allowed.store(state.clip_consent, std::memory_order_release);
  const bool active = state.clip_consent && state.clip_collector.value_or(true);
  const bool was_active = g.collector_active.exchange(active, std::memory_order_acq_rel);
  std::vector<std::shared_ptr<ClipCollector>> live;
  if (!was_active || active) return live;
  std::lock_guard l(g.list_lock);
  prune_released(g.collectors);
  for (const auto& weak : g.collectors) {
    if (auto strong = weak.lock()) live.push_back(std::move(strong));
  }
  return live;
}

// Outside every lock of the gate.
void clear_all(const std::vector<std::shared_ptr<ClipCollector>>& collectors) {
  if (collectors.empty()) return;
  log::info("[ENGINE] clip collection stopped: clearing {} collector(s)", collectors.size());
  for (const auto& collector : collectors) collector->clear();
}


}  // namespace

std::expected<HostState, std::string> read_host_state(std::string_view text) {
  // The record reader would also take the array form; the host state is an object only.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '[')
    return std::unexpected(std::string("invalid type: sequence, expected struct HostState"));
  auto read = json::from_text<HostState>(text);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

namespace host_state {

void set(HostState state) {
  std::vector<std::shared_ptr<ClipCollector>> to_clear;
  {
    // One setter at a time, so the gate's flags always follow the state stored last.
    std::lock_guard order(gate().setter_lock);
    {
      std::unique_lock w(state_store().lock);
      state_store().state = state;
    }
    to_clear = recompute_flags();
  }
  clear_all(to_clear);
}

HostState current() {
  std::shared_lock r(state_store().lock);
  return state_store().state;
}

bool signed_in() { return current().signed_in; }
bool training_samples() { return current().training_samples; }

}  // namespace host_state

namespace collection_gate {

bool collection_allowed() noexcept { return gate().collection_allowed.load(std::memory_order_acquire); }
bool collector_active() noexcept { return gate().collector_active.load(std::memory_order_acquire); }

std::shared_ptr<const std::atomic<bool>> collector_active_flag() {
  // The gate lives as long as the process: the reference owns nothing.
  return std::shared_ptr<const std::atomic<bool>>(std::shared_ptr<void>(), &gate().collector_active);
}

void register_collector(std::weak_ptr<ClipCollector> collector) {
  std::lock_guard l(gate().list_lock);
  prune_released(gate().collectors);
  gate().collectors.push_back(std::move(collector));
}

void recompute() {
  std::vector<std::shared_ptr<ClipCollector>> to_clear;
  {
    std::lock_guard order(gate().setter_lock);
    to_clear = recompute_flags();
  }
  clear_all(to_clear);
}

}  // namespace collection_gate

}  // namespace kavrel::host
