#pragma once
// The voice prompt the speech-token language model is primed with before a
// sentence: the prompt's text, the speech tokens of a recording of it, and its
// language code (which only the split route sends on).

#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::tts::cosy {

struct VoicePrompt {
  std::string text;
  std::vector<std::uint32_t> tokens;
  std::string language;
};

}  // namespace kavrel::tts::cosy
