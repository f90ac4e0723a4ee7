#pragma once
// Small algorithms of the per-stream recognition pipeline: automatic gain,
// the transcript tail handed to the interim decoder as context, the calling
// thread's decoder context, and the hypothesis most recent decodes agree on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::asr {

// One stream's automatic gain control; the constants come from its profile,
// and min_gain <= max_gain always holds there.
struct AutoGain {
  float gain = 1.0F;
  float target_rms = 0.1F;
  float max_gain = 4.0F;
  float min_gain = 0.5F;
  float gate_ratio = 0.5F;  // below gate_ratio x the reference level a chunk is silence
  float attack = 0.5F;      // smoothing when the gain rises
  float release = 0.1F;     // smoothing when it falls, and toward 1.0 during silence
  bool enabled = true;

  // One step on a chunk: returns the gain used. Samples that are not finite
  // count as silence and are set to 0 when the chunk is scaled.
  float apply(std::span<float> chunk, float reference_level);
};

// The end of a transcript, sized for its script: the last 24 characters when
// its last letter or digit belongs to a script written without blanks, else
// its last 10 words; leading punctuation dropped. nullopt when the text has
// no letter or digit.
std::optional<std::string> transcript_tail(std::string_view text);

// The calling thread's decoder context (a copy; the slot keeps its value).
std::optional<std::string> current_decoder_context();
// Replaces the calling thread's decoder context.
void set_decoder_context(std::optional<std::string> context);

// One recent decode: its token ids (or normalised characters) and its text.
struct Hypothesis {
  std::vector<std::uint32_t> tokens;
  std::string text;
};

struct Consensus {
  std::uint64_t value = 0;        // the window's own value, carried unchanged
  std::uint64_t token_count = 0;
  std::string text;               // text of the latest hypothesis with the agreed tokens
  bool operator==(const Consensus&) const = default;
};

// The token sequence shared by the most hypotheses of the window (earliest on
// ties) when at least `min_support` share it and it has at least `min_length`
// tokens.
std::optional<Consensus> consensus_hypothesis(std::uint64_t min_support, std::uint64_t min_length,
                                              std::span<const Hypothesis> window, std::uint64_t window_value);

}  // namespace kavrel::asr
