#pragma once
// A cheap loudness gate: a chunk is possible speech only when its RMS level
// reaches a threshold. In adaptive mode the threshold follows a slowly tracked
// noise floor (the quietest recent level), never below the base threshold.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavrel::asr {

struct EnergyFilterSettings {
  std::size_t window = 20;       // levels kept for the noise floor
  float base_threshold = 0.015F; // fixed threshold and lower bound of the adaptive one
  float multiplier = 2.0F;       // adaptive threshold = noise floor x multiplier
  bool adaptive = true;
};

class EnergyFilter {
 public:
  static constexpr float kFloorMin = 0.00001F;
  static constexpr float kFloorMax = 0.1F;
  static constexpr float kFloorStep = 0.1F;  // share of the way the floor moves per chunk

  // Allocates the ring for `window` levels once.
  explicit EnergyFilter(const EnergyFilterSettings& settings);

  // RMS level of the chunk (0 when empty) >= the current threshold. A NaN level is never speech.
  bool is_speech(std::span<const float> samples);
  // Back to a new filter's state; the settings stay.
  void reset();

  float noise_floor() const { return noise_floor_; }
  std::uint64_t calls() const { return calls_; }
  // The threshold the last is_speech call compared against.
  float last_threshold() const { return last_threshold_; }
  const EnergyFilterSettings& settings() const { return settings_; }

 private:
  EnergyFilterSettings settings_;
  std::vector<float> history_;  // ring of `window` levels
  std::size_t next_ = 0;        // slot the next level goes to
  std::size_t stored_ = 0;
  std::uint64_t calls_ = 0;
  float noise_floor_;
  float last_threshold_;
};

// Square root of the mean of the squared samples; 0 for an empty chunk.
float rms_level(std::span<const float> samples) noexcept;

}  // namespace kavrel::asr
