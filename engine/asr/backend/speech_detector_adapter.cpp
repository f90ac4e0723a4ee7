/*
 * Asks the wrapped detector for a decision and falls back to a loudness test of the same samples
 * when it returns an error.
 */
#include "engine/asr/backend/speech_detector_adapter.h"

#include <utility>

#include "engine/audio/signal_rule.h"

namespace kavrel::asr::backend {

// The pointer must not be null, since the methods below dereference it unchecked.
SpeechDetectorAdapter::SpeechDetectorAdapter(std::shared_ptr<VoiceActivityDetector> detector)
    : detector_(std::move(detector)) {}

bool SpeechDetectorAdapter::is_speech(std::span<const float> samples) {
  auto decision = detector_->process(samples);
  if (decision) return decision->is_speech;
  return audio::window_has_signal(samples);
}

void SpeechDetectorAdapter::reset() { detector_->reset(); }

std::size_t SpeechDetectorAdapter::window_size() const { return detector_->window_size(); }

}  // namespace kavrel::asr::backend
