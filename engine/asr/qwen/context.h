#pragma once
// The prior-context prompt of a Qwen3-ASR decode: the preceding utterance's text, cut from the
// front to a small token budget, placed in the system turn after the biasing text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::asr::tokenizer {
class Tokenizer;
}

namespace kavrel::asr::qwen::vulkan_backend {

inline constexpr std::size_t kContextTokenLimit = 32;

struct ContextPrompt {
  std::string context;                // the context as it went into the prompt
  std::vector<std::int32_t> tokens;   // the whole system-and-user prefix
};

// The context shortened from the front while it takes more than 32 tokens (a word at a time,
// or a character at a time in a no-space script), then the prefix "<|im_start|>system\n" +
// [biasing text + "\n"] + context + "<|im_end|>\n<|im_start|>user\n". None when either cannot be
// tokenised: the decode then runs without context.
std::optional<ContextPrompt> build_context_prompt(const tokenizer::Tokenizer& tok, std::string_view context,
                                                  std::string_view biasing_text);

}  // namespace kavrel::asr::qwen::vulkan_backend
