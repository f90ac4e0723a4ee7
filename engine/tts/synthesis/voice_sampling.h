#pragma once
// The sampling settings of on-machine synthesis as the synthesis service
// configures them, and the run's seeded random generator made from them.

#include <cstdint>

#include "engine/tts/cosy/chacha_rng.h"

namespace kavrel::tts::cosy {

struct VoiceSampling {
  std::int32_t top_k = 0;
  float top_p = 0.0F;
  float temperature = 0.0F;
  std::int32_t seed = -1;  // -1: fresh entropy for every run
};

namespace sampler {

inline constexpr std::int32_t kEntropySeed = -1;

// The generator a synthesis run draws its tokens and noise from: seeded from
// the configured seed (its 32-bit pattern), so that equal seeds reproduce a run,
// or from the system's entropy when the seed is -1.
ChaChaRng seed_rng(const VoiceSampling& sampling);

}  // namespace sampler
}  // namespace kavrel::tts::cosy
