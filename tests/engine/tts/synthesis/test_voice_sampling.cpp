/*
 * Checks that the seed in a voice's sampling settings decides the random generator by comparing
 * the first four words drawn from each.
 */
#include "engine/tts/synthesis/voice_sampling.h"

#include <gtest/gtest.h>

#include <array>

namespace kavrel::tts::cosy {
namespace {

// Takes the generator by value, so the caller's stays unadvanced; a braced list evaluates left to
// right, which keeps the words in stream order.
std::array<std::uint32_t, 4> first_words(ChaChaRng rng) {
  return {rng.next_u32(), rng.next_u32(), rng.next_u32(), rng.next_u32()};
}

TEST(VoiceSampling, ASeedReproducesItsGeneratorAndMinusOneDrawsEntropy) {
  const VoiceSampling seeded{20, 0.8F, 1.0F, 1986};
  EXPECT_EQ(first_words(sampler::seed_rng(seeded)), first_words(ChaChaRng::from_u64(1986)));
  EXPECT_EQ(first_words(sampler::seed_rng(seeded)), first_words(sampler::seed_rng(seeded)));
  // A negative seed other than -1 is its 32-bit pattern.
  const VoiceSampling negative{20, 0.8F, 1.0F, -2};
  EXPECT_EQ(first_words(sampler::seed_rng(negative)), first_words(ChaChaRng::from_u64(0xFFFF'FFFEULL)));
  const VoiceSampling fresh{20, 0.8F, 1.0F, sampler::kEntropySeed};
  EXPECT_NE(first_words(sampler::seed_rng(fresh)), first_words(sampler::seed_rng(fresh)));
}

}  // namespace
}  // namespace kavrel::tts::cosy
