#pragma once
// The speech-token language-model stage as the synthesis engine sees it: one
// sentence of text in, a stream of speech tokens out, conditioned on the voice
// prompt set before the sentence. Two routes implement it: the model on this
// machine (CosyLm) and the split route that may run it on a gateway node.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tts/cosy/chacha_rng.h"
#include "engine/tts/cosy/cosy_errors.h"
#include "engine/tts/cosy/voice_prompt.h"

namespace kavrel::tts::cosy {

// The result of one sentence, with its timings.
struct LmOutput {
  std::vector<std::uint32_t> tokens;
  std::size_t text_tokens = 0;  // tokenizer ids of the sentence, prompt text not counted
  std::size_t token_count = 0;  // tokens.size()
  double prefill_ms = 0;        // start of generate to the end of the prefix decode
  double decode_ms = 0;         // the per-token decode calls
  double sample_ms = 0;         // reading the logits and choosing, over all steps
  double total_ms = 0;
  double paced_ms = 0;          // slept by the pacer
  bool prompted = false;        // the prompt text or its speech tokens were not empty
};

// Called with each accepted speech token, on the generating thread, before the
// next step runs.
using TokenSink = std::function<void(std::uint32_t)>;

class VoiceLm {
 public:
  virtual ~VoiceLm() = default;
  // The number of tokenizer ids of `text`; 0 when the tokenizer fails.
  virtual std::size_t text_token_count(std::string_view text) = 0;
  // Speech tokens of one sentence. A cancelled synthesis ends early without an error.
  virtual std::expected<LmOutput, LmError> generate(std::string_view text, ChaChaRng& rng,
                                                    const TokenSink& on_token) = 0;
  // Prepares the model's kernels; failures are only logged.
  virtual void warm_up() = 0;
  // Sets (or, with nothing, clears) the prompt of the following sentences.
  virtual std::expected<void, LmError> set_prompt(const std::optional<VoicePrompt>& prompt) = 0;
};

}  // namespace kavrel::tts::cosy
