#pragma once
// Whether the CosyVoice2 engine holds no local language model (none loaded and
// none loading): set when the warm tier drops it, cleared when a route is
// loaded. The voice GPU tier reads it: without the model the codec needs less
// video memory.

#include <atomic>

namespace kavrel::tts::cosy {

inline std::atomic<bool>& cosy_no_local_lm() noexcept {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace kavrel::tts::cosy
