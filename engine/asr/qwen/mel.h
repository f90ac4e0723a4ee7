#pragma once
// The log-mel front end of the Qwen3-ASR ONNX encoder: 16 kHz mono audio to a 128-bin log-mel
// matrix (25 ms periodic Hann windows every 10 ms, 400-point power spectrum, Slaney mel filters,
// base-10 log, 8 units of dynamic range below the utterance's maximum, affine scaling).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kavrel::asr::qwen::mel {

inline constexpr std::size_t kSampleRate = 16000;
inline constexpr std::size_t kWindow = 400;
inline constexpr std::size_t kHop = 160;
inline constexpr std::size_t kBins = kWindow / 2 + 1;  // 201 FFT bins, bin k at k * 40 Hz
inline constexpr std::size_t kMels = 128;

// Row-major: `mels` rows (mel bins) by `frames` columns.
struct LogMel {
  std::size_t mels = 0;
  std::size_t frames = 0;
  std::vector<float> values;

  float at(std::size_t mel, std::size_t frame) const { return values[mel * frames + frame]; }
};

// One mel filter: the run of positive weights starting at FFT bin `start`.
struct MelFilter {
  std::uint32_t start = 0;
  std::vector<float> weights;
};

// The dense 128 x 201 Slaney filter bank (sample rate 16000, FFT size 400, 0 to 8000 Hz, Slaney
// area normalisation), row-major, single precision.
const std::vector<float>& dense_filter_bank();

class MelFrontEnd {
 public:
  // Builds the window, cuts the sparse filters from the dense bank and plans the FFT.
  MelFrontEnd();
  ~MelFrontEnd();
  MelFrontEnd(MelFrontEnd&&) noexcept;
  MelFrontEnd& operator=(MelFrontEnd&&) noexcept;

  // The 128 x T log-mel matrix of 16 kHz mono samples in [-1, 1]; T = max(1, n / 160).
  LogMel compute(std::span<const float> samples) const;

  const std::vector<float>& window() const { return window_; }
  const std::vector<MelFilter>& filters() const { return filters_; }

 private:
  struct Plan;
  std::vector<float> window_;
  std::vector<MelFilter> filters_;
  std::unique_ptr<Plan> fft_;
};

}  // namespace kavrel::asr::qwen::mel
