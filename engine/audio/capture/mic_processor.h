#pragma once
// The microphone's per-block conversion: interleaved device samples in, 16 kHz
// mono f32 out. At 16 kHz the channels are averaged frame by frame; at any
// other rate the samples wait in `pending` until a full chunk of 1,024 frames
// is there, which is resampled per channel and then averaged. The pending
// buffer, the planes and the resampler's state are allocated at creation;
// process() allocates only when `out` lacks room (see max_output()).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/audio/capture/capture.h"
#include "engine/audio/capture/sinc_resampler.h"

namespace kavrel::audio::capture {

class MicProcessor {
 public:
  static constexpr std::uint32_t kOutputRate = kCaptureRate;
  static constexpr std::size_t kChunkFrames = 1024;

  // A resampler only when input_rate is not 16 kHz; a refused one gives Resampling.
  static std::expected<MicProcessor, CaptureError> create(std::uint16_t channels, std::uint32_t input_rate);

  // Appends the block's mono 16 kHz samples to `out`. A trailing partial frame
  // of an unresampled block is dropped.
  std::expected<void, CaptureError> process(std::span<const float> interleaved, std::vector<float>& out);

  // The most samples process() appends for a block of `frames` frames.
  std::size_t max_output(std::size_t frames) const noexcept;

  std::uint16_t channels() const noexcept { return channels_; }
  std::uint32_t input_rate() const noexcept { return input_rate_; }
  bool resamples() const noexcept { return resampler_.has_value(); }

 private:
  MicProcessor(std::uint16_t channels, std::uint32_t input_rate, std::optional<SincResampler> resampler);
  void run_chunk(std::vector<float>& out);

  std::uint16_t channels_;
  std::uint32_t input_rate_;
  std::optional<SincResampler> resampler_;
  std::vector<float> pending_;  // capacity channels * 2 * kChunkFrames, never exceeded
  std::vector<float> planes_in_;
  std::vector<float> planes_out_;
};

}  // namespace kavrel::audio::capture
