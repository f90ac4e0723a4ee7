/*
 * Reduces the newest stretch of audio to three figures: spectral centroid, rolloff and crest
 * factor. The first two come from a power spectrum averaged over overlapping frames, the third
 * directly from the samples. Too little audio, or a transform that cannot be allocated, gives a
 * result with valid left false.
 */
#include "engine/asr/backend/voice_features.h"

#include <cmath>
#include <memory>
#include <numbers>

#include <kissfft/kiss_fftr.h>

namespace kavrel::asr::backend {
namespace {

struct FftrFree {
  void operator()(kiss_fftr_cfg cfg) const noexcept { kiss_fftr_free(cfg); }
};

}  // namespace

std::optional<std::vector<double>> mean_power_spectrum(std::span<const float> samples) {
  if (samples.size() < kSpectrumSize) return std::nullopt;
  constexpr std::size_t kBins = kSpectrumSize / 2 + 1;
  std::unique_ptr<kiss_fftr_state, FftrFree> fft(kiss_fftr_alloc(static_cast<int>(kSpectrumSize), 0, nullptr, nullptr));
  if (!fft) return std::nullopt;

  std::vector<float> window(kSpectrumSize);
  for (std::size_t k = 0; k < kSpectrumSize; ++k) {
    // Dividing by 1024 rather than 1023 makes the window periodic: it is 0 at k = 0 and 1 at k =
    // 512.
    const double s = std::sin(std::numbers::pi * static_cast<double>(k) / static_cast<double>(kSpectrumSize));
    window[k] = static_cast<float>(s * s);
  }

  // For 24000 samples this is 22976 / 512 + 1 = 45 frames; the last ends at 23552, so the final
  // 448 samples do not enter the spectrum.
  const std::size_t frames = (samples.size() - kSpectrumSize) / kSpectrumHop + 1;
  std::vector<double> power(kBins, 0.0);
  std::vector<float> frame(kSpectrumSize);
  std::vector<kiss_fft_cpx> bins(kBins);
  for (std::size_t f = 0; f < frames; ++f) {
    const auto block = samples.subspan(f * kSpectrumHop, kSpectrumSize);
    double sum = 0.0;
    for (float s : block) sum += s;
    const double mean = sum * (1.0 / static_cast<double>(kSpectrumSize));
    for (std::size_t k = 0; k < kSpectrumSize; ++k)
      frame[k] = static_cast<float>((static_cast<double>(block[k]) - mean) * window[k]);
    kiss_fftr(fft.get(), frame.data(), bins.data());
    for (std::size_t k = 0; k < kBins; ++k) {
      const double re = bins[k].r;
      const double im = bins[k].i;
      power[k] += re * re + im * im;
    }
  }
  // The small floor keeps the total above zero, so silence can still be divided by it: its flat
  // spectrum gives a centroid of 4000 Hz.
  for (double& p : power) p = p / static_cast<double>(frames) + 1e-18;
  return power;
}

VoiceFeatures voice_features(std::span<const float> samples) {
  if (samples.size() > kVoiceFeatureWindow) samples = samples.last(kVoiceFeatureWindow);
  auto spectrum = mean_power_spectrum(samples);
  if (!spectrum) return {};

  double peak = 0.0;
  double squares = 0.0;
  for (float s : samples) {
    peak = std::max(peak, static_cast<double>(std::fabs(s)));
    squares += static_cast<double>(s) * s;
  }
  // The same 1e-9 is added to the RMS below, so silence gives a ratio of 1 and a crest of 0 dB,
  // not 0 / 0.
  peak += 1e-9;
  const double rms = std::sqrt(squares / static_cast<double>(samples.size()));

  double total = 0.0;
  double weighted = 0.0;
  for (std::size_t k = 0; k < spectrum->size(); ++k) {
    total += (*spectrum)[k];
    weighted += (*spectrum)[k] * kSpectrumBinHz * static_cast<double>(k);
  }
  std::size_t rolloff_bin = spectrum->size() - 1;
  double running = 0.0;
  for (std::size_t k = 0; k < spectrum->size(); ++k) {
    running += (*spectrum)[k];
    if (running >= 0.95 * total) {
      rolloff_bin = k;
      break;
    }
  }

  VoiceFeatures out;
  out.valid = true;
  out.centroid_hz = static_cast<float>(weighted / total);
  out.rolloff_hz = kSpectrumBinHz * static_cast<float>(rolloff_bin);
  out.crest_db = static_cast<float>(20.0 * std::log10(peak / (rms + 1e-9)));
  return out;
}

}  // namespace kavrel::asr::backend
