#include "platform/audio/sample_ring.h"

#include <algorithm>
#include <bit>

namespace kavrel::platform::audio {
namespace {

// Raises `slot` to at least `value`.
void raise_to(std::atomic<std::uint64_t>& slot, std::uint64_t value) noexcept {
  std::uint64_t seen = slot.load(std::memory_order_seq_cst);
  while (seen < value && !slot.compare_exchange_weak(seen, value, std::memory_order_seq_cst)) {
  }
}

}  // namespace

SampleRing::SampleRing(std::size_t capacity)
    : data_(std::make_unique_for_overwrite<float[]>(std::bit_ceil(std::max<std::size_t>(capacity, 2)))),
      mask_(std::bit_ceil(std::max<std::size_t>(capacity, 2)) - 1) {}

std::size_t SampleRing::size() const noexcept {
  const std::uint64_t w = write_.load(std::memory_order_acquire);
  const std::uint64_t r = std::max(read_.load(std::memory_order_acquire), floor_.load(std::memory_order_acquire));
  return r >= w ? 0 : static_cast<std::size_t>(w - r);
}

std::uint64_t SampleRing::oldest_kept() const noexcept {
  // While the consumer is inside a buffer it may still read from its own position on. Between buffers
  // it starts its next one at the floor or later, so what a clear dropped is room again at once: the
  // floor is read before `busy_`, and the consumer raises `busy_` before it reads the floor, so a
  // consumer that was not busy here reads this floor or a later one (all in one sequential order).
  const std::uint64_t floor = floor_.load(std::memory_order_seq_cst);
  const std::uint64_t r = read_.load(std::memory_order_seq_cst);
  if (busy_.load(std::memory_order_seq_cst)) return r;
  return std::max(r, floor);
}

std::size_t SampleRing::room(std::uint64_t w) const noexcept {
  // The oldest kept index may lie further back than at an earlier push (the consumer started a buffer
  // meanwhile): more than a ring's worth may then count as kept, and there is no room until it moves.
  const std::uint64_t kept = w - std::min(oldest_kept(), w);
  return kept >= capacity() ? 0 : capacity() - static_cast<std::size_t>(kept);
}

std::size_t SampleRing::push(std::span<const float> samples) noexcept {
  const std::uint64_t w = write_.load(std::memory_order_relaxed);
  const std::size_t n = std::min(room(w), samples.size());
  for (std::size_t i = 0; i < n; ++i) data_[(w + i) & mask_] = samples[i];
  write_.store(w + n, std::memory_order_release);
  return n;
}

std::size_t SampleRing::push_zeros(std::size_t count) noexcept {
  const std::uint64_t w = write_.load(std::memory_order_relaxed);
  const std::size_t n = std::min(room(w), count);
  for (std::size_t i = 0; i < n; ++i) data_[(w + i) & mask_] = 0.0F;
  write_.store(w + n, std::memory_order_release);
  return n;
}

void SampleRing::clear() noexcept {
  raise_to(floor_, write_.load(std::memory_order_acquire));
  clears_.fetch_add(1, std::memory_order_acq_rel);
}

std::size_t SampleRing::keep_newest(std::size_t keep) noexcept {
  const std::uint64_t w = write_.load(std::memory_order_acquire);
  const std::uint64_t from = w > keep ? w - keep : 0;
  const std::uint64_t before = std::max(read_.load(std::memory_order_acquire), floor_.load(std::memory_order_acquire));
  if (from <= before) return 0;
  raise_to(floor_, from);
  return static_cast<std::size_t>(from - before);
}

SampleRing::Reader SampleRing::begin_read() noexcept {
  Reader reader;
  reader.ring_ = this;
  busy_.store(true, std::memory_order_seq_cst);
  reader.pos_ = std::max(read_.load(std::memory_order_relaxed), floor_.load(std::memory_order_seq_cst));
  reader.end_ = write_.load(std::memory_order_acquire);
  if (reader.pos_ > reader.end_) reader.pos_ = reader.end_;
  return reader;
}

void SampleRing::end_read(const Reader& reader) noexcept {
  read_.store(reader.pos_, std::memory_order_seq_cst);
  busy_.store(false, std::memory_order_seq_cst);
}

}  // namespace kavrel::platform::audio
