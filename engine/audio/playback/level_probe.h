#pragma once
// The per-block measurement of an input level probe: the peak magnitude seen
// and the number of 20 ms windows that reached speech level, published as
// two atomics that the microphone check reads after the probe ran.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/audio/audio_host.h"

namespace kavrel::audio::level_probe {

// A window counts as active when its RMS level is at least this.
inline constexpr float kActiveLevel = 0.01F;

struct LevelProbeStats {
  std::atomic<std::uint32_t> peak{0};  // bit pattern of a non-negative float
  std::atomic<std::uint32_t> active_windows{0};

  float peak_value() const noexcept;
};

struct LevelProbe {
  std::shared_ptr<LevelProbeStats> stats;
  std::uint32_t window = 1;  // interleaved samples per window
  std::uint32_t count = 0;
  float sum = 0;
};

// Samples in 20 ms of interleaved audio: channels × rate / 50, at least 1.
std::uint32_t window_samples(std::uint16_t channels, std::uint32_t sample_rate) noexcept;

// One overload per accepted device sample format.
void input_callback(LevelProbe& probe, std::span<const float> block) noexcept;
void input_callback(LevelProbe& probe, std::span<const std::int16_t> block) noexcept;
void input_callback(LevelProbe& probe, std::span<const std::uint16_t> block) noexcept;
void input_callback(LevelProbe& probe, std::span<const std::int32_t> block) noexcept;

// Whether the probe measures devices of this format (f32, i16, u16, i32).
bool accepts(platform::audio::SampleFormat format) noexcept;

// A device-layer block in one of the accepted formats; other formats are ignored.
void input_callback(LevelProbe& probe, const platform::audio::InputBlock& block) noexcept;

}  // namespace kavrel::audio::level_probe
