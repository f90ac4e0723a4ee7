#pragma once
// Speech-like test audio that voice learning's screening accepts: 100 ms bursts of
// a peaky 200 Hz wave (crest above 3) between 150 ms of near silence (a level
// spread far above 20 dB), starting and ending with a burst so that trimming keeps
// every sample.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace kavrel::tts::test_audio {

inline std::vector<float> speechlike(double seconds, float level = 0.5F, std::uint32_t rate = 24000) {
  const auto n = static_cast<std::size_t>(std::llround(seconds * rate));
  std::vector<float> out(n);
  const std::size_t burst = rate / 10;
  const std::size_t period = rate / 4;
  for (std::size_t i = 0; i < n; ++i) {
    const bool loud = i % period < burst || i + burst >= n;
    const float c = std::cos(2.0F * std::numbers::pi_v<float> * 200.0F * static_cast<float>(i) / static_cast<float>(rate));
    out[i] = loud ? level * std::pow(c, 9.0F) : 0.001F * c;
  }
  return out;
}

}  // namespace kavrel::tts::test_audio
