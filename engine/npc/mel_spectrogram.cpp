/*
 * Turns audio samples into a log-scaled mel spectrogram with each band's mean removed. The
 * constructor prepares the filter weights and the window once; compute only reads them and
 * allocates its FFT state and buffers per call. Energies are gathered frame by frame, limited
 * against the loudest value of the whole input, and finally written out band by band.
 */
#include "engine/npc/mel_spectrogram.h"

#include <kissfft/kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

namespace kavrel::npc {

namespace {

double hz_to_mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double mel_to_hz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

// Memory from kiss_fft_alloc goes back through the library's own free function.
struct FftFree {
  void operator()(kiss_fft_cfg cfg) const noexcept { kiss_fft_free(cfg); }
};

}  // namespace

MelSpectrogram::MelSpectrogram() {
  const std::size_t mels = config_.n_mels;
  // n_mels + 2 points equally spaced on the mel scale; filter i is a triangle
  // centred on point i + 1 whose slopes both use the distance to the point below.
  const double top = hz_to_mel(config_.f_max);
  const double bottom = hz_to_mel(config_.f_min);
  std::vector<double> hz(mels + 2);
  for (std::size_t j = 0; j < hz.size(); ++j) {
    hz[j] = mel_to_hz(bottom + static_cast<double>(j) * (top - bottom) / static_cast<double>(mels + 1));
  }
  filters_.assign(kBins * mels, 0.0F);
  const double bin_hz = static_cast<double>(config_.sample_rate) / static_cast<double>(config_.n_fft);
  for (std::size_t k = 0; k < kBins; ++k) {
    const double f = bin_hz * static_cast<double>(k);
    for (std::size_t i = 0; i < mels; ++i) {
      const double centre = hz[i + 1];
      const double width = hz[i + 1] - hz[i];
      const double s = (f - centre) / width;
      // The weight is 1 at the centre and falls to 0 one width away on either side. With centre
      // 200 and width 100, 150 Hz and 250 Hz both weigh 0.5 and 300 Hz weighs 0.
      filters_[k * mels + i] = static_cast<float>(std::max(0.0, std::min(1.0 + s, 1.0 - s)));
    }
  }
  // Periodic Hamming window.
  window_.resize(config_.win_length);
  for (std::size_t n = 0; n < window_.size(); ++n) {
    window_[n] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                                           static_cast<double>(config_.win_length)));
  }
}

// The 160 must equal config_.hop_length, by which compute steps. No samples still give one frame,
// and 16000 give 101.
std::size_t MelSpectrogram::frames_for(std::size_t samples) noexcept { return samples / 160 + 1; }

std::vector<float> MelSpectrogram::compute(std::span<const float> samples) const {
  const std::size_t n_fft = config_.n_fft;
  const std::size_t hop = config_.hop_length;
  const std::size_t mels = config_.n_mels;
  const std::size_t pad = n_fft / 2;
  const std::size_t frames = frames_for(samples.size());

  // Half a transform of zeros on each side centres frame t on sample t * hop and keeps the last
  // frame inside the buffer.
  std::vector<float> padded(samples.size() + 2 * pad, 0.0F);
  std::copy(samples.begin(), samples.end(), padded.begin() + static_cast<std::ptrdiff_t>(pad));

  const std::unique_ptr<kiss_fft_state, FftFree> fft(kiss_fft_alloc(static_cast<int>(n_fft), 0, nullptr, nullptr));
  std::vector<kiss_fft_cpx> buffer(n_fft);
  std::vector<kiss_fft_cpx> spectrum(n_fft);
  std::vector<float> power(kBins);
  std::vector<float> energy(frames * mels);  // frame-major while computing
  float loudest = -std::numeric_limits<float>::infinity();
  for (std::size_t t = 0; t < frames; ++t) {
    const float* x = padded.data() + t * hop;
    // Reads n_fft window values, so win_length must not be smaller than n_fft.
    for (std::size_t j = 0; j < n_fft; ++j) buffer[j] = kiss_fft_cpx{x[j] * window_[j], 0.0F};
    kiss_fft(fft.get(), buffer.data(), spectrum.data());
    for (std::size_t k = 0; k < kBins; ++k) power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
    float* row = energy.data() + t * mels;
    for (std::size_t i = 0; i < mels; ++i) {
      float e = 0.0F;
      for (std::size_t k = 0; k < kBins; ++k) e += power[k] * filters_[k * mels + i];
      // The lower bound keeps the logarithm finite for silence.
      e = 10.0F * std::log10(std::max(e, config_.amin));
      row[i] = e;
      loudest = std::max(loudest, e);
    }
  }
  // Needs the maximum over all frames, so the limit cannot be applied in the loop above.
  const float floor = loudest - kTopDb;
  for (float& e : energy) e = std::max(e, floor);

  std::vector<float> out(mels * frames);
  for (std::size_t i = 0; i < mels; ++i) {
    float sum = 0.0F;
    for (std::size_t t = 0; t < frames; ++t) sum += energy[t * mels + i];
    const float mean = sum / static_cast<float>(frames);
    // Transposes to one run of frames per band: a band of -30, -20, -10 dB becomes -10, 0, 10. The
    // mean is always defined because there is at least one frame.
    for (std::size_t t = 0; t < frames; ++t) out[i * frames + t] = energy[t * mels + i] - mean;
  }
  return out;
}

}  // namespace kavrel::npc
