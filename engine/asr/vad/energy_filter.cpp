/*
 * Gates chunks by loudness: is_speech stores rms_level's result in a ring, moves the noise floor
 * toward the ring's quietest level and compares the level with a threshold derived from that
 * floor, or with the fixed one when not adaptive.
 */
#include "engine/asr/vad/energy_filter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavrel::asr {

float rms_level(std::span<const float> samples) noexcept {
  if (samples.empty()) {
    return 0.0F;
  }
  double sum = 0.0;
  for (const float s : samples) {
    sum += static_cast<double>(s) * static_cast<double>(s);
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

EnergyFilter::EnergyFilter(const EnergyFilterSettings& settings)
    : settings_(settings),
      history_(settings.adaptive ? settings.window : 0),
      noise_floor_(settings.base_threshold),
      last_threshold_(settings.base_threshold) {}

bool EnergyFilter::is_speech(std::span<const float> samples) {
  const float level = rms_level(samples);
  ++calls_;
  float threshold = settings_.base_threshold;
  // The ring is also empty for a window of 0, where the modulo below would divide by zero.
  if (settings_.adaptive && !history_.empty()) {
    history_[next_] = level;
    next_ = (next_ + 1) % history_.size();
    stored_ = std::min(stored_ + 1, history_.size());
    float quietest = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < stored_; ++i) {
      if (!std::isnan(history_[i])) {
        quietest = std::min(quietest, history_[i]);
      }
    }
    // With the floor at 0.015 and a quietest level of 0.001, the floor becomes 0.0136, and a
    // multiplier of 2 gives the threshold 0.0272.
    noise_floor_ = std::clamp(noise_floor_ + (quietest - noise_floor_) * kFloorStep, kFloorMin, kFloorMax);
    threshold = std::max(noise_floor_ * settings_.multiplier, settings_.base_threshold);
  }
  last_threshold_ = threshold;
  return level >= threshold;  // false for a NaN level
}

void EnergyFilter::reset() {
  std::ranges::fill(history_, 0.0F);
  next_ = 0;
  stored_ = 0;
  calls_ = 0;
  noise_floor_ = settings_.base_threshold;
  last_threshold_ = settings_.base_threshold;
}

}  // namespace kavrel::asr
