#pragma once
// Watches how long the automatic screen OCR takes to recognise a frame and
// says once per run when reads stay slow over a large screen area, so the user
// can be offered a smaller one.

#include <cstdint>
#include <deque>
#include <optional>

namespace kavrel::ocr {

struct SlowReadNotice {
  double area_share = 0.0;
  std::uint64_t median_ms = 0;
  bool operator==(const SlowReadNotice&) const = default;
};

// One per run; not thread-safe (its owner holds a lock around observe).
class SlowReadDetector {
 public:
  static constexpr double kMinAreaShare = 0.25;
  static constexpr std::int32_t kIgnoredReads = 2;  // the first reads of a run warm up
  static constexpr std::size_t kWindow = 5;
  static constexpr std::uint64_t kSlowMedianMs = 2000;

  // `area_share`: the share of the display (0 to 1) that the selected area covers.
  explicit SlowReadDetector(double area_share) : area_share_(area_share) {}

  std::optional<SlowReadNotice> observe(std::uint64_t recognition_ms);

  double area_share() const { return area_share_; }
  std::int32_t reads() const { return reads_; }
  bool fired() const { return fired_; }

 private:
  std::deque<std::uint64_t> recent_ms_;
  double area_share_ = 0.0;
  std::int32_t reads_ = 0;
  bool fired_ = false;
};

}  // namespace kavrel::ocr
