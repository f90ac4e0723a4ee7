#include "engine/asr/backend/speech_detector_adapter.h"

#include <cmath>
#include <utility>

namespace kavrel::asr::backend {

bool has_energy(std::span<const float> samples) noexcept {
  for (float s : samples)
    if (std::fabs(s) >= kEnergyFallbackLevel) return true;
  return false;
}

SpeechDetectorAdapter::SpeechDetectorAdapter(std::shared_ptr<VoiceActivityDetector> detector)
    : detector_(std::move(detector)) {}

bool SpeechDetectorAdapter::is_speech(std::span<const float> samples) {
  auto decision = detector_->process(samples);
  if (decision) return decision->is_speech;
  return has_energy(samples);
}

void SpeechDetectorAdapter::reset() { detector_->reset(); }

std::size_t SpeechDetectorAdapter::window_size() const { return detector_->window_size(); }

}  // namespace kavrel::asr::backend
