/*
 * Words the detector errors for display and cleans samples before a model sees them.
 */
#include "engine/asr/vad/vad.h"

#include <algorithm>
#include <cmath>

namespace kavrel::asr {

std::string AsrError::message() const {
  switch (kind) {
    case AsrErrorKind::model_not_found:
      return "Model file not found: " + detail;
    case AsrErrorKind::model_load_failed:
      return "Model load failed: " + detail;
    case AsrErrorKind::invalid_sample_rate:
      return "Invalid sample rate: " + detail + ". Must be 16000";
    case AsrErrorKind::inference:
      return "Inference error: " + detail;
  }
  return detail;
}

void sanitize_samples(std::span<const float> samples, std::span<float> out) noexcept {
  // The shorter span sets the length; the rest of a longer `out` is left untouched.
  const std::size_t n = std::min(samples.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float s = samples[i];
    // NaN is tested first because clamp would return it unchanged.
    out[i] = std::isnan(s) ? 0.0F : std::clamp(s, -1.0F, 1.0F);
  }
}

}  // namespace kavrel::asr
