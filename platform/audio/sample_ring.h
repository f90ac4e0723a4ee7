#pragma once
// A lock-free sample queue between one producer thread and a device's
// real-time callback.
//
// `SampleRing`: fixed storage allocated once; the producer appends, the
// real-time consumer reads a whole buffer's worth through a `Reader` without
// a lock, and any thread may empty it (or cut it back to its newest samples)
// at any time: the consumer skips what was dropped at its next buffer.
// Nothing on the consumer's side allocates, frees or blocks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kavrel::platform::audio {

class SampleRing {
 public:
  // Room for at least `capacity` samples (rounded up to a power of two).
  explicit SampleRing(std::size_t capacity);
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  std::size_t capacity() const noexcept { return mask_ + 1; }
  // Samples waiting (what the consumer has not taken and no clear dropped).
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }

  // Producer (one thread at a time): appends as many samples as fit; answers how many.
  std::size_t push(std::span<const float> samples) noexcept;
  // Producer: appends `count` zeros as far as they fit; answers how many.
  std::size_t push_zeros(std::size_t count) noexcept;

  // Any thread: drops every waiting sample.
  void clear() noexcept;
  // Any thread: drops the oldest samples so that at most `keep` remain; answers how many it dropped.
  std::size_t keep_newest(std::size_t keep) noexcept;
  // How many times clear() ran (a producer waiting for room gives up when this moves).
  std::uint64_t clears() const noexcept { return clears_.load(std::memory_order_acquire); }
  // Samples the consumer has taken so far.
  std::uint64_t consumed() const noexcept { return read_.load(std::memory_order_acquire); }

  // The consumer's view of one buffer: what was waiting when it began.
  class Reader {
   public:
    bool pop(float& out) noexcept {
      if (pos_ >= end_) return false;
      out = ring_->data_[pos_ & ring_->mask_];
      ++pos_;
      return true;
    }
    std::size_t available() const noexcept { return static_cast<std::size_t>(end_ - pos_); }

   private:
    friend class SampleRing;
    SampleRing* ring_ = nullptr;
    std::uint64_t pos_ = 0;
    std::uint64_t end_ = 0;
  };
  // Consumer (one thread): begin a buffer, pop through the reader, then finish it.
  Reader begin_read() noexcept;
  void end_read(const Reader& reader) noexcept;

 private:
  std::unique_ptr<float[]> data_;
  std::size_t mask_ = 0;
  alignas(64) std::atomic<std::uint64_t> write_{0};
  alignas(64) std::atomic<std::uint64_t> read_{0};
  // Everything below this index was dropped by clear() or keep_newest().
  alignas(64) std::atomic<std::uint64_t> floor_{0};
  std::atomic<std::uint64_t> clears_{0};
  // The consumer is between begin_read() and end_read().
  std::atomic<bool> busy_{false};

  // The oldest index the producer must not overwrite yet.
  std::uint64_t oldest_kept() const noexcept;
  // What the producer may append after index `w`.
  std::size_t room(std::uint64_t w) const noexcept;
};

}  // namespace kavrel::platform::audio
