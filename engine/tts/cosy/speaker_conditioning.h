#pragma once
// What a voice contributes to synthesis: the speaker embedding, the speech
// tokens of the voice's recording and its mel features. Enrolment makes it from
// a recording; the acoustic stage and the language model read it.

#include <cstdint>
#include <vector>

namespace kavrel::tts::cosy {

struct SpeakerConditioning {
  std::vector<float> embedding;             // 192 values
  std::vector<std::int32_t> prompt_tokens;  // speech tokens of the recording
  std::vector<float> prompt_features;       // mel features, frame-major, 80 values per frame
};

}  // namespace kavrel::tts::cosy
