#include "client/audio/device_events.h"

#include <atomic>

namespace kavrel::client::audio::device_events {

namespace {
// Notices sent since the process started. A receiver remembers the count it has
// seen; anything above it is news. This keeps the queue's promises (each
// receiver sees each later notice; a receiver that lagged learns that something
// changed; nothing is kept for receivers that come later) without storing the
// notices themselves.
std::atomic<std::uint64_t> g_sent{0};
}  // namespace

void notify() noexcept { g_sent.fetch_add(1, std::memory_order_acq_rel); }

Receiver subscribe() noexcept { return Receiver(g_sent.load(std::memory_order_acquire)); }

bool drain(Receiver& receiver) noexcept {
  const std::uint64_t now = g_sent.load(std::memory_order_acquire);
  if (now == receiver.seen_) return false;
  receiver.seen_ = now;
  return true;
}

}  // namespace kavrel::client::audio::device_events
