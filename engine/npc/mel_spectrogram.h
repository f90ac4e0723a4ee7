#pragma once
// The speaker encoder's acoustic front end: 80 log-mel bins every 10 ms
// (400-sample periodic Hamming frames, zero-padded half a frame at both ends),
// limited to 80 dB below the segment's loudest value, with each bin's mean
// over the segment removed, laid out as the model's [1, 80, T] input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavrel::npc {

struct MelConfig {
  std::size_t n_mels = 80;
  std::size_t n_fft = 400;
  std::size_t hop_length = 160;
  std::size_t win_length = 400;
  std::uint32_t sample_rate = 16000;
  float f_min = 0.0F;
  float f_max = 8000.0F;
  float amin = 1e-10F;
  bool log_mel = true;
  bool center = true;
};

class MelSpectrogram {
 public:
  // Builds the filter bank and the window for the fixed configuration.
  MelSpectrogram();

  static constexpr std::size_t kBins = 201;  // n_fft / 2 + 1
  static constexpr float kTopDb = 80.0F;

  // Frames of a segment of n samples: n / 160 + 1.
  static std::size_t frames_for(std::size_t samples) noexcept;

  // [1, 80, T] float32 (bin i of frame t at i * T + t). The caller keeps the
  // segment to what the encoder accepts (at least 3200 samples).
  std::vector<float> compute(std::span<const float> samples) const;

  const MelConfig& config() const noexcept { return config_; }
  // W[k][i], 201 rows x 80 columns: the weight of FFT bin k in mel filter i.
  std::span<const float> filter_bank() const noexcept { return filters_; }
  float weight(std::size_t bin, std::size_t mel) const noexcept { return filters_[bin * config_.n_mels + mel]; }
  std::span<const float> window() const noexcept { return window_; }

 private:
  MelConfig config_;
  std::vector<float> filters_;
  std::vector<float> window_;
};

}  // namespace kavrel::npc
