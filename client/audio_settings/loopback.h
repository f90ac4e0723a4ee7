#pragma once
// The microphone loopback's sample queue: one writer (the capture callback)
// and one reader (the playback callback), no lock. The loopback thread itself
// lives in loopback.cpp behind AudioSettingsService::start_loopback.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "client/audio_settings/level_monitor.h"

namespace kavrel::client::audio {

class SpscRingBuffer {
 public:
  static constexpr std::uint32_t kCapacity = 4096;

  // Empties the queue and the drop count (between runs only).
  void reset() noexcept;

  // Capture side: mixes each whole frame down to mono × gain, queues as many
  // as fit (the newest that do not fit are dropped and counted) and feeds the
  // meter. Answers the samples dropped by this block.
  std::uint32_t push_block(const float* samples, std::size_t count, std::uint16_t channels, float gain,
                           LevelMeter& meter, LevelState& level) noexcept;
  // Playback side: fills `out` (interleaved, `channels` per frame) with the
  // queued samples × gain, each repeated on every channel; silence where the
  // queue runs dry.
  void pop_block(std::span<float> out, std::uint16_t channels, float gain) noexcept;

  std::uint32_t queued() const noexcept;
  std::uint32_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  std::uint32_t write_pos() const noexcept { return write_pos_.load(std::memory_order_acquire); }
  std::uint32_t read_pos() const noexcept { return read_pos_.load(std::memory_order_acquire); }

  // Running drop total before and after a block: whether it passed a multiple
  // of 1000 (a warning line is due).
  static bool overflow_line_due(std::uint32_t old_total, std::uint32_t dropped) noexcept {
    return old_total % 1000 < dropped;
  }

 private:
  std::array<float, kCapacity> buffer_{};
  std::atomic<std::uint32_t> write_pos_{0};
  std::atomic<std::uint32_t> read_pos_{0};
  std::atomic<std::uint32_t> dropped_{0};
  // The last drop that is due a warning line: written by the capture callback,
  // logged off the audio thread by the loopback thread.
  std::atomic<std::uint64_t> pending_overflow_{0};

 public:
  // The (dropped, total) pair of the last block that passed a multiple of
  // 1000 since the previous call, packed; 0 when none. For the loopback thread.
  std::uint64_t take_overflow_report() noexcept { return pending_overflow_.exchange(0, std::memory_order_acq_rel); }
};

}  // namespace kavrel::client::audio
