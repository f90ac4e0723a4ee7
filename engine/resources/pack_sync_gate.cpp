/*
 * Decides whether a content pack sync may run now, from records keyed by game and user. begin() is
 * asked before a sync and writes the new hold in the same locked step as its yes, so a second
 * caller is held back while the first still syncs. record_outcome() then moves the end of that
 * hold to suit the result, or drops it. Callers pass the time in, and lock_ guards the records
 * throughout.
 */
#include "engine/resources/pack_sync_gate.h"

#include <algorithm>
#include <random>

#include "core/text/ascii.h"

namespace kavrel::resources::packs {

namespace {

// A seed drawn once per process, so that keys chosen from outside cannot aim at one bucket.
std::size_t process_seed() {
  static const std::size_t seed = [] {
    std::random_device device;
    return (static_cast<std::size_t>(device()) << 32) ^ device();
  }();
  return seed;
}

}  // namespace

std::size_t PackSyncGate::KeyHash::operator()(const Key& k) const {
  const std::hash<std::string_view> h;
  std::size_t v = process_seed();
  v ^= h(k.game) + 0x9e3779b97f4a7c15ULL + (v << 6) + (v >> 2);
  // The second round mixes into the result of the first, so the order of game and user matters.
  v ^= h(k.user) + 0x9e3779b97f4a7c15ULL + (v << 6) + (v >> 2);
  return v;
}

PackSyncGate& PackSyncGate::process() {
  static PackSyncGate gate;
  return gate;
}

bool PackSyncGate::begin(std::string_view game_id, std::string_view user_id,
                         const std::vector<std::string>& owned_slots, bool force, Clock::time_point now) {
  std::set<std::string> slots;
  for (const auto& slot : owned_slots) slots.insert(text::ascii_lower(slot));

  std::lock_guard guard(lock_);
  Key key{std::string(game_id), std::string(user_id)};
  const auto found = records_.find(key);
  const bool held = found != records_.end() && now < found->second.hold_until;
  if (held && !force) {
    // An empty slot list stands for every slot, so a hold with a named set does not cover it and
    // the sync passes.
    const auto& owned = found->second.owned;
    const bool covered =
        !owned || (!slots.empty() && std::ranges::all_of(slots, [&](const auto& s) { return owned->contains(s); }));
    if (covered) return false;
  }

  // Held {a} and bringing {b} gives {a, b}; an empty list, or a hold that already covers
  // everything, leaves this none.
  std::optional<std::set<std::string>> next;
  if (!held) {
    if (!slots.empty()) next = slots;
  } else if (found->second.owned && !slots.empty()) {
    next = *found->second.owned;
    next->insert(slots.begin(), slots.end());
  }

  // Erasing may invalidate `found`, so this comes after its last use.
  if (records_.size() > kPruneAbove) std::erase_if(records_, [&](const auto& r) { return r.second.hold_until <= now; });
  records_.insert_or_assign(std::move(key), Record{now + kHold, std::move(next)});
  return true;
}

void PackSyncGate::record_outcome(std::string_view game_id, std::string_view user_id, std::string_view status,
                                  std::optional<std::uint64_t> retry_after_s, Clock::time_point now) {
  std::lock_guard guard(lock_);
  Key key{std::string(game_id), std::string(user_id)};
  if (status == "signed_out" || status == "unavailable") {
    records_.erase(key);
    return;
  }
  std::chrono::seconds hold = kHold;
  if (status == "failed") hold = std::chrono::seconds{300};
  if (status == "rate_limited" && retry_after_s && *retry_after_s >= 3600)
    hold = std::chrono::seconds{std::min<std::uint64_t>(*retry_after_s, 86400)};
  // With no record yet, this creates one whose `owned` is none, a hold on every slot.
  auto& record = records_[std::move(key)];
  record.hold_until = now + hold;
}

std::optional<PackSyncGate::Record> PackSyncGate::record(std::string_view game_id, std::string_view user_id) const {
  std::lock_guard guard(lock_);
  const auto found = records_.find(Key{std::string(game_id), std::string(user_id)});
  if (found == records_.end()) return std::nullopt;
  return found->second;
}

std::size_t PackSyncGate::size() const {
  std::lock_guard guard(lock_);
  return records_.size();
}

}  // namespace kavrel::resources::packs
