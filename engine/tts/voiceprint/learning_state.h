#pragma once
// The enrolment material voice learning gathers from the user's microphone,
// kept by the synthesis service under a lock of its own (the learning lock).

#include <cstdint>
#include <vector>

namespace kavrel::tts::service {

struct LearningState {
  // Accepted segments, each trimmed mono samples at `sample_rate`.
  std::vector<std::vector<float>> segments;
  // Seconds accepted since the last reset (dropping segments does not lower it).
  float total_s = 0.0F;
  // The rate of the gathered segments; the rate of the last accepted one.
  std::uint32_t sample_rate = 16000;
  // Candidates whose probes ran away since the last adoption.
  std::uint32_t failed_probes = 0;
  // A candidate has been started and is being built or probed.
  bool validating = false;
};

}  // namespace kavrel::tts::service
