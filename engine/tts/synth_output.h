#pragma once
// What both local synthesis engines hand back besides their samples: the
// measures of one synthesis, and the delivery that takes audio as soon as it
// is generated.

#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace kavrel::tts::cosy {

// What one synthesis measured.
struct SynthStats {
  std::uint64_t audio_ms = 0;
  std::uint64_t synthesis_ms = 0;
  // The engine's stage sums: language model, flow (front and matching), vocoder; the talker has none.
  std::array<std::uint64_t, 3> stage_ms{};
};

// Hands generated samples to the request's audio delivery.
using AudioDelivery = std::function<void(std::span<const float>)>;

}  // namespace kavrel::tts::cosy
