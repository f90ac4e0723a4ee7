#pragma once
// How far one download attempt is: a byte counter with a smoothed rate, the
// report built from it, and the byte counts of log lines.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace kavrel::download {

struct DownloadProgress {
  std::string resource_key;
  std::uint64_t downloaded_bytes = 0;  // in the partial file, earlier attempts included
  std::uint64_t total_bytes = 0;
  std::uint64_t speed_bps = 0;
  float percent = 0.0f;
  std::optional<std::uint64_t> eta_seconds;
  bool resumed = false;
};

class ProgressTracker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxSamples = 10;
  static constexpr std::chrono::milliseconds kSampleInterval{500};

  static ProgressTracker fresh(std::uint64_t total, Clock::time_point now = Clock::now());
  // Bytes of earlier attempts never count as transferred in this one.
  static ProgressTracker resumed(std::uint64_t total, std::uint64_t offset, Clock::time_point now = Clock::now());

  // The byte count after a write; takes a rate sample at most every 500 ms.
  void update(std::uint64_t bytes, Clock::time_point now = Clock::now());

  std::uint64_t total_bytes() const noexcept { return total_bytes_; }
  std::uint64_t current_bytes() const noexcept { return current_bytes_; }
  std::uint64_t speed_bps() const noexcept { return speed_bps_; }

  DownloadProgress report(std::string resource_key, bool resumed) const;

 private:
  ProgressTracker(std::uint64_t total, std::uint64_t offset, Clock::time_point now);
  std::deque<std::uint64_t> samples_;
  Clock::time_point last_sample_at_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t current_bytes_ = 0;
  std::uint64_t last_sample_bytes_ = 0;
  std::uint64_t speed_bps_ = 0;
};

// "1023 bytes", "1.0 KB", "1.5 MB", "1.00 GB" (multiples of 1024).
std::string format_bytes(std::uint64_t count);

}  // namespace kavrel::download
