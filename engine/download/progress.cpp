/*
 * Turns the byte counts of one download attempt into a smoothed rate and a report, and byte counts
 * into text. update takes the running total after a write and samples the rate; report only reads
 * what the last update left, so it needs no clock and changes nothing. The starting offset also
 * serves as the first sample point, which keeps the bytes of earlier attempts out of the rate.
 */
#include "engine/download/progress.h"

#include <cstdio>

namespace kavrel::download {

ProgressTracker::ProgressTracker(std::uint64_t total, std::uint64_t offset, Clock::time_point now)
    : last_sample_at_(now), total_bytes_(total), current_bytes_(offset), last_sample_bytes_(offset) {}

ProgressTracker ProgressTracker::fresh(std::uint64_t total, Clock::time_point now) { return {total, 0, now}; }

ProgressTracker ProgressTracker::resumed(std::uint64_t total, std::uint64_t offset, Clock::time_point now) {
  return {total, offset, now};
}

void ProgressTracker::update(std::uint64_t bytes, Clock::time_point now) {
  current_bytes_ = bytes;
  const auto elapsed = now > last_sample_at_ ? now - last_sample_at_ : Clock::duration::zero();
  // Returning here leaves the sample point where it was, so these bytes count in a later sample.
  // It also keeps the divisor below above zero: 1,000,000 bytes in 0.5 s give 2,000,000 per
  // second.
  if (elapsed < kSampleInterval) return;
  const std::uint64_t gained = current_bytes_ > last_sample_bytes_ ? current_bytes_ - last_sample_bytes_ : 0;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  samples_.push_back(static_cast<std::uint64_t>(static_cast<double>(gained) / seconds));
  while (samples_.size() > kMaxSamples) samples_.pop_front();
  // Rebuilt from the oldest kept sample, so a dropped one has no more weight. Samples 100, 200,
  // 100 blend to 100, 130, 121.
  double blend = static_cast<double>(samples_.front());
  // 0.7 × blend + 0.3 × sample, written so that whole rates stay whole (0.7 has no exact double).
  for (std::size_t i = 1; i < samples_.size(); ++i) blend = (7.0 * blend + 3.0 * static_cast<double>(samples_[i])) / 10.0;
  speed_bps_ = static_cast<std::uint64_t>(blend);
  last_sample_at_ = now;
  last_sample_bytes_ = current_bytes_;
}

DownloadProgress ProgressTracker::report(std::string resource_key, bool resumed) const {
  DownloadProgress p;
  p.resource_key = std::move(resource_key);
  p.downloaded_bytes = current_bytes_;
  p.total_bytes = total_bytes_;
  p.speed_bps = speed_bps_;
  p.percent = total_bytes_ == 0
                  ? 0.0f
                  : static_cast<float>(current_bytes_) / static_cast<float>(total_bytes_) * 100.0f;
  // No estimate while the rate is zero. Fractions are dropped: 900 bytes left at 400 per second
  // give 2.
  if (speed_bps_ > 0) p.eta_seconds = (total_bytes_ > current_bytes_ ? total_bytes_ - current_bytes_ : 0) / speed_bps_;
  p.resumed = resumed;
  return p;
}

std::string format_bytes(std::uint64_t n) {
  char buf[64];
  // Powers of 1000, as the units say.
  if (n < 1000) {
    std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(n));
  } else if (n < 1'000'000) {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1e3);
  } else if (n < 1'000'000'000) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(n) / 1e9);
  }
  return buf;
}

}  // namespace kavrel::download
