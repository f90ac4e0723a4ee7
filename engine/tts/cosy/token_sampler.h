#pragma once
// The choice of the next speech token from one step's logits: a softmax over
// the allowed ids, a top-k and nucleus (top-p) cut, one random draw, and a
// repetition-aware redraw that replaces a token seen in the last few accepted
// tokens by a draw from the rest of the distribution. The sampler keeps no
// state: the past it needs is the list of tokens accepted in the sentence.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "engine/tts/cosy/chacha_rng.h"

namespace kavrel::tts::cosy {

// The id that ends a sentence; it is withheld while the sentence is too short.
inline constexpr std::uint32_t kTokenEndOfSpeech = 6561;

struct SamplingParams {
  double top_p = 0.8;
  std::size_t top_k = 25;
  std::size_t win_size = 10;
  // A token is redrawn when it occurs at least tau_r x win_size times in the window.
  double tau_r = 0.1;
};

// One step. `early` withholds kTokenEndOfSpeech (and only it). The result is
// an id below logits.size(); ids of kTokenEndOfSpeech and above end the
// sentence. Draws 64-bit words from `rng`: one for the choice, one more for a
// redraw.
//
// Logits a broken model may give are handled, not trusted: a NaN logit counts
// as minus infinity (it has no probability and sorts last); when the largest
// allowed logit is not finite (all minus infinity, or plus infinity), the first
// candidate (the highest logit, lowest id among equals) is returned without a
// draw. Fails only for an empty logits vector ("no logits to sample from").
std::expected<std::uint32_t, std::string> sample_token(std::span<const float> logits,
                                                       std::span<const std::uint32_t> accepted, bool early,
                                                       ChaChaRng& rng, const SamplingParams& params = {});

}  // namespace kavrel::tts::cosy
