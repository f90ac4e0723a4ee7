#pragma once
// A queue of float samples for a real-time consumer, over the lock-free ring
// (platform/audio/sample_ring.h): storage of a fixed size allocated once, the
// consumer reads a whole buffer through `begin_read()` without a lock, and
// clear()/keep_newest() may run on any thread. Producers are serialised by
// their owner (one producer at a time); the consumer never takes that lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/audio/sample_ring.h"

namespace kavrel::audio::voice_out {

class SampleQueue {
 public:
  explicit SampleQueue(std::size_t capacity) : ring_(capacity) {}

  // Producer: appends as many samples as fit; answers how many.
  std::size_t push(std::span<const float> samples) noexcept { return ring_.push(samples); }
  // Consumer side, outside a running callback (drains and checks): takes the oldest sample.
  std::optional<float> pop() noexcept;
  std::size_t size() const noexcept { return ring_.size(); }
  bool empty() const noexcept { return ring_.empty(); }
  std::size_t capacity() const noexcept { return ring_.capacity(); }
  // Any thread.
  void clear() noexcept { ring_.clear(); }
  std::size_t keep_newest(std::size_t keep) noexcept { return ring_.keep_newest(keep); }
  std::uint64_t clears() const noexcept { return ring_.clears(); }
  std::uint64_t consumed() const noexcept { return ring_.consumed(); }

  // The real-time consumer: one reader per buffer.
  platform::audio::SampleRing::Reader begin_read() noexcept { return ring_.begin_read(); }
  void end_read(const platform::audio::SampleRing::Reader& reader) noexcept { ring_.end_read(reader); }

 private:
  platform::audio::SampleRing ring_;
};

}  // namespace kavrel::audio::voice_out
