#pragma once
// What the last synthesis of a local speech engine took, written by the engine
// and taken out by the request run, and the delivery that takes an engine's
// audio as soon as it is generated.

#include <cstdint>
#include <functional>
#include <span>

namespace kavrel::tts::cosy {

// Audio and synthesis milliseconds and three stage times (language model, flow front and matching,
// vocoder); the Qwen3-TTS talker has no stage times and leaves them 0.
struct SynthStats {
  std::uint64_t audio_ms = 0;
  std::uint64_t synthesis_ms = 0;
  std::uint64_t lm_ms = 0;
  std::uint64_t flow_ms = 0;
  std::uint64_t vocoder_ms = 0;
};

// Hands generated samples (mono f32 at the engine's rate) to the request's audio delivery.
using AudioDelivery = std::function<void(std::span<const float>)>;

}  // namespace kavrel::tts::cosy
