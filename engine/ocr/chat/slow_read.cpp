/*
 * Keeps a sliding window of recent recognition times and returns a single notice once a full
 * window has a slow median.
 */
#include "engine/ocr/chat/slow_read.h"

#include <algorithm>
#include <array>
#include <limits>

namespace kavrel::ocr {

std::optional<SlowReadNotice> SlowReadDetector::observe(std::uint64_t recognition_ms) {
  // The negated comparison also turns away a NaN share.
  if (fired_ || !(area_share_ >= kMinAreaShare)) return std::nullopt;
  const std::int32_t before = reads_;
  if (reads_ < std::numeric_limits<std::int32_t>::max()) ++reads_;
  // Reads 1 and 2 are skipped and 3 to 7 fill the window, so the seventh is the earliest that can
  // fire.
  if (before < kIgnoredReads) return std::nullopt;
  if (recent_ms_.size() == kWindow) recent_ms_.pop_front();
  recent_ms_.push_back(recognition_ms);
  if (recent_ms_.size() < kWindow) return std::nullopt;
  std::array<std::uint64_t, kWindow> sorted{};
  std::copy(recent_ms_.begin(), recent_ms_.end(), sorted.begin());
  std::sort(sorted.begin(), sorted.end());
  const std::uint64_t median = sorted[kWindow / 2];
  if (median < kSlowMedianMs) return std::nullopt;
  fired_ = true;
  return SlowReadNotice{area_share_, median};
}

}  // namespace kavrel::ocr
