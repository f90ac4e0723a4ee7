/*
 * Takes a single sample by opening and closing a ring read around one pop, the same protocol the
 * callback uses per buffer.
 */
#include "engine/audio/playback/sample_queue.h"

namespace kavrel::audio::voice_out {

std::optional<float> SampleQueue::pop() noexcept {
  auto reader = ring_.begin_read();
  float value = 0;
  const bool got = reader.pop(value);
  ring_.end_read(reader);
  if (!got) return std::nullopt;
  return value;
}

}  // namespace kavrel::audio::voice_out
