#include "engine/asr/recognizers/whisper_features.h"

#include <kissfft/kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace kavrel::asr::whisper {
namespace {

// The Slaney mel scale: linear below 1000 Hz (200/3 Hz a mel), logarithmic above.
constexpr double kHzPerMel = 200.0 / 3.0;
constexpr double kBreakHz = 1000.0;
constexpr double kBreakMel = kBreakHz / kHzPerMel;

double log_step() { return std::log(6.4) / 27.0; }

double to_mel(double hz) { return hz < kBreakHz ? hz / kHzPerMel : kBreakMel + std::log(hz / kBreakHz) / log_step(); }

double to_hz(double mel) {
  return mel < kBreakMel ? kHzPerMel * mel : kBreakHz * std::exp(log_step() * (mel - kBreakMel));
}

}  // namespace

std::size_t fitted_window_frames(const models::WhisperWindow& window, std::size_t samples) {
  if (window.whole()) return kWindowFrames;
  std::size_t frames = (samples + kHop - 1) / kHop + window.tail;
  if (window.step > 0) frames = (frames + window.step - 1) / window.step * window.step;
  return std::min(std::max<std::size_t>(frames, window.floor), kWindowFrames);
}

std::vector<float> mel_filter_bank(std::size_t mels) {
  const std::size_t edges = mels + 2;
  const double top = to_mel(static_cast<double>(kSampleRate) / 2.0);
  std::vector<double> edge_hz(edges);
  for (std::size_t i = 0; i < edges; ++i) edge_hz[i] = to_hz(top * static_cast<double>(i) / static_cast<double>(edges - 1));
  std::vector<float> bank(mels * kBins, 0.0f);
  const double bin_hz = static_cast<double>(kSampleRate) / static_cast<double>(kFftSize);
  for (std::size_t m = 0; m < mels; ++m) {
    const double norm = 2.0 / (edge_hz[m + 2] - edge_hz[m]);
    for (std::size_t k = 0; k < kBins; ++k) {
      const double f = static_cast<double>(k) * bin_hz;
      const double rising = (f - edge_hz[m]) / (edge_hz[m + 1] - edge_hz[m]);
      const double falling = (edge_hz[m + 2] - f) / (edge_hz[m + 2] - edge_hz[m + 1]);
      bank[m * kBins + k] = static_cast<float>(std::max(0.0, std::min(rising, falling)) * norm);
    }
  }
  return bank;
}

struct LogMelFrontEnd::Plan {
  kiss_fft_cfg cfg = kiss_fft_alloc(static_cast<int>(kFftSize), 0, nullptr, nullptr);
  Plan() = default;
  ~Plan() { kiss_fft_free(cfg); }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
};

LogMelFrontEnd::LogMelFrontEnd(std::size_t mels) : mels_(mels), window_(kFftSize), fft_(std::make_unique<Plan>()) {
  for (std::size_t n = 0; n < kFftSize; ++n) {
    window_[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                                         static_cast<double>(kFftSize)));
  }
  const std::vector<float> bank = mel_filter_bank(mels);
  for (std::size_t m = 0; m < mels; ++m) {
    const float* row = bank.data() + m * kBins;
    std::size_t first = 0;
    while (first < kBins && !(row[first] > 0.0f)) ++first;
    std::size_t last = kBins;
    while (last > first && !(row[last - 1] > 0.0f)) --last;
    first_bin_.push_back(first);
    weights_.emplace_back(row + first, row + last);
  }
}

LogMelFrontEnd::~LogMelFrontEnd() = default;
LogMelFrontEnd::LogMelFrontEnd(LogMelFrontEnd&&) noexcept = default;
LogMelFrontEnd& LogMelFrontEnd::operator=(LogMelFrontEnd&&) noexcept = default;

LogMel LogMelFrontEnd::compute(std::span<const float> samples, std::size_t frames) const {
  constexpr std::size_t half = kFftSize / 2;
  const std::size_t n = frames * kHop;
  const std::size_t heard = std::min(samples.size(), n);
  // The signal padded (or cut) to n samples, then reflected by half a window on
  // each side without repeating its end samples.
  std::vector<float> padded(n + kFftSize, 0.0f);
  std::copy_n(samples.begin(), heard, padded.begin() + half);
  auto signal = [&](std::size_t i) { return i < heard ? samples[i] : 0.0f; };
  for (std::size_t i = 0; i < half && n > 0; ++i) {
    padded[half - 1 - i] = signal(std::min(i + 1, n - 1));
    padded[half + n + i] = n >= i + 2 ? signal(n - 2 - i) : 0.0f;
  }

  LogMel mel;
  mel.mels = mels_;
  mel.frames = frames;
  mel.values.assign(mels_ * frames, 0.0f);
  std::vector<kiss_fft_cpx> in(kFftSize);
  std::vector<kiss_fft_cpx> out(kFftSize);
  std::vector<float> power(kBins);
  for (std::size_t t = 0; t < frames; ++t) {
    const std::size_t at = t * kHop;
    // A frame wholly in the zero padding has no power: no transform needed.
    if (at >= heard + kFftSize) continue;
    for (std::size_t i = 0; i < kFftSize; ++i) in[i] = {padded[at + i] * window_[i], 0.0f};
    kiss_fft(fft_->cfg, in.data(), out.data());
    for (std::size_t k = 0; k < kBins; ++k) power[k] = out[k].r * out[k].r + out[k].i * out[k].i;
    for (std::size_t m = 0; m < mels_; ++m) {
      float sum = 0.0f;
      const auto& w = weights_[m];
      for (std::size_t j = 0; j < w.size(); ++j) sum += w[j] * power[first_bin_[m] + j];
      mel.values[m * frames + t] = sum;
    }
  }
  float top = -std::numeric_limits<float>::infinity();
  for (float& v : mel.values) {
    v = std::log10(std::max(v, 1e-10f));
    top = std::max(top, v);
  }
  const float floor = top - 8.0f;
  for (float& v : mel.values) v = (std::max(v, floor) + 4.0f) / 4.0f;
  return mel;
}

}  // namespace kavrel::asr::whisper
