#pragma once
// The voice-feature summary of an audio block that gaming mode uses to tell
// character voices apart, and the averaged spectrum it is computed from.

#include <optional>
#include <span>
#include <vector>

namespace kavrel::asr::backend {

inline constexpr std::size_t kSpectrumSize = 1024;  // points of one transform
inline constexpr std::size_t kSpectrumHop = 512;
inline constexpr float kSpectrumBinHz = 15.625F;  // 16 kHz / 1024
inline constexpr std::size_t kVoiceFeatureWindow = 24000;  // 1.5 s at 16 kHz

// The mean power spectrum of 16 kHz samples: frames of 1024 samples every 512, each
// with its mean removed and a periodic Hann window applied; per bin (0 to 512) the
// squared magnitudes of the unscaled forward transform, averaged over the frames, plus
// 1e-18. None for fewer than 1024 samples.
std::optional<std::vector<double>> mean_power_spectrum(std::span<const float> samples);

struct VoiceFeatures {
  bool valid = false;
  float centroid_hz = 0.0F;
  float rolloff_hz = 0.0F;  // where the running sum reaches 95 % of the spectrum's total
  float crest_db = 0.0F;
};

// The features of the last 1.5 s of `samples` (16 kHz); invalid when that is too short
// for a spectrum.
VoiceFeatures voice_features(std::span<const float> samples);

}  // namespace kavrel::asr::backend
