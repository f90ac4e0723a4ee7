#pragma once
// When audio counts as a real signal rather than silence: the rule the capture
// rings stamp their last signal by, and the speech gate's "signal" detector.

#include <span>

namespace kavrel::audio {

// A sample of at least this magnitude counts as a real signal.
inline constexpr float kSignalFloor = 0.003f;

// The "signal" rule: a window is voiced when any sample reaches kSignalFloor in
// magnitude (NaN never does).
bool window_has_signal(std::span<const float> window) noexcept;

}  // namespace kavrel::audio
