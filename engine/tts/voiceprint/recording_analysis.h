#pragma once
// Small measures of a recording of the user's voice that voice learning and the
// synthesis worker take before they use it. All work on 32-bit float mono
// samples at a given rate and keep no state.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/tts/voiceprint/learning_state.h"

namespace kavrel::tts::service {

// The recording with its silent ends cut off, 50 ms of margin kept on each side.
// Speech is a 10 ms window whose RMS exceeds max(6 % of the peak, 0.01); a
// recording with no such window, or whose peak is below 0.0001 (or an empty
// one), trims to nothing.
std::vector<float> trim_silence(std::span<const float> samples, std::uint32_t sample_rate);

// The distance in dB between the 90th and the 10th percentile RMS of the
// recording's whole 25 ms frames (at least 64 samples); 0 below 4 frames.
float level_spread_db(std::span<const float> samples, std::uint32_t sample_rate);

// How far learning has come, 0 to 0.8: 0.8 while a candidate is validated,
// otherwise the further of the longest segment towards 4.5 s and the gathered
// seconds towards 90 s. Read `state` under the learning lock.
float learning_progress(const LearningState& state);

// Milliseconds since 1970-01-01 00:00 UTC; 0 when the clock reads earlier.
std::uint64_t now_unix_ms();

}  // namespace kavrel::tts::service
