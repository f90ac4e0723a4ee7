#include "engine/tts/synthesis/voice_sampling.h"

namespace kavrel::tts::cosy::sampler {

ChaChaRng seed_rng(const VoiceSampling& sampling) {
  if (sampling.seed == kEntropySeed) return ChaChaRng::from_entropy();
  return ChaChaRng::from_u64(static_cast<std::uint32_t>(sampling.seed));
}

}  // namespace kavrel::tts::cosy::sampler
