#include "engine/audio/signal_rule.h"

#include <cmath>
#include <cstddef>

namespace kavrel::audio {

bool window_has_signal(std::span<const float> window) noexcept {
  // Blocks of 16 samples without a branch inside, so the compiler can compare
  // them side by side; a quiet window (the common case) is read whole anyway.
  // NaN compares false.
  constexpr std::size_t kBlock = 16;
  std::size_t i = 0;
  for (; i + kBlock <= window.size(); i += kBlock) {
    int loud = 0;
    for (std::size_t j = 0; j < kBlock; ++j) loud |= std::fabs(window[i + j]) >= kSignalFloor ? 1 : 0;
    if (loud != 0) return true;
  }
  for (; i < window.size(); ++i) {
    if (std::fabs(window[i]) >= kSignalFloor) return true;
  }
  return false;
}

}  // namespace kavrel::audio
