#pragma once
// The least rate of a transfer, as curl's low-speed limit has it: a body that
// brings fewer than `limit_bps` bytes a second over a whole window is too slow.
// Each window that brings enough starts the next one; a limit of 0 never ends
// a transfer.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace kavrel::network {

class LeastRate {
 public:
  using Clock = std::chrono::steady_clock;

  LeastRate(std::uint64_t limit_bps, std::chrono::milliseconds window)
      : limit_bps_(limit_bps), window_(std::max(window, std::chrono::milliseconds(1))) {}

  // A window starts at `now`, with `bytes` received so far.
  void start(Clock::time_point now, std::uint64_t bytes) {
    start_ = now;
    start_bytes_ = bytes;
  }

  // With `bytes` received in all at `now`: true when a whole window has passed
  // with fewer than the least rate's bytes (the window is then left as it is,
  // for `got` and `elapsed` to describe).
  bool too_slow(Clock::time_point now, std::uint64_t bytes) {
    if (limit_bps_ == 0 || now - start_ < window_) return false;
    const auto window_ms = static_cast<std::uint64_t>(window_.count());
    const std::uint64_t wanted = limit_bps_ > std::numeric_limits<std::uint64_t>::max() / window_ms
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : limit_bps_ * window_ms / 1000;
    if (bytes - start_bytes_ >= wanted) {
      start(now, bytes);
      return false;
    }
    return true;
  }

  std::uint64_t got(std::uint64_t bytes) const { return bytes - start_bytes_; }
  std::chrono::milliseconds elapsed(Clock::time_point now) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
  }
  std::uint64_t limit_bps() const { return limit_bps_; }

 private:
  std::uint64_t limit_bps_;
  std::chrono::milliseconds window_;
  Clock::time_point start_{};
  std::uint64_t start_bytes_ = 0;
};

}  // namespace kavrel::network
