#pragma once
// A speech detector as a plain yes/no answer: the wrapped detector's decision,
// or, when the detector fails, whether the block holds any sample loud enough
// to be speech (the router's signal rule: 0.003 in magnitude). The adapter keeps no state of its own.

#include <cstddef>
#include <memory>
#include <span>

#include "engine/asr/vad/vad.h"

namespace kavrel::asr::backend {

class SpeechDetectorAdapter {
 public:
  explicit SpeechDetectorAdapter(std::shared_ptr<VoiceActivityDetector> detector);

  // Never fails: a detector error is dropped in favour of the energy test.
  bool is_speech(std::span<const float> samples);
  // Forwarded unchanged.
  void reset();
  std::size_t window_size() const;

 private:
  std::shared_ptr<VoiceActivityDetector> detector_;
};

}  // namespace kavrel::asr::backend
