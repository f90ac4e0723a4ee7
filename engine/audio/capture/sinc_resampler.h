#pragma once
// A synchronous windowed-sinc resampler with fixed input chunks: every call
// takes exactly `chunk_frames` frames of every channel and returns the output
// frames whose filter window is complete. Each channel keeps the last
// `sinc_len` input frames as history across calls; output positions are kept
// as exact rationals (k * in_rate / out_rate), so the phase never drifts.
//
// The filter: a low-pass sinc at 0.95 of the lower rate's Nyquist frequency,
// 64 taps under a squared four-term Blackman-Harris window, tabulated at 128
// sub-sample offsets with linear interpolation between neighbouring rows. The
// output lags the input by half the filter length. All memory is allocated at
// creation; process() never allocates.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kavrel::audio::capture {

class SincResampler {
 public:
  static constexpr std::size_t kSincLen = 64;
  static constexpr std::size_t kOversampling = 128;
  static constexpr double kCutoff = 0.95;
  // The ratio is fixed here; a change of more than this factor would be refused.
  static constexpr double kMaxRelativeRatio = 2.0;

  // Refuses a zero rate, channel count or chunk size.
  static std::expected<SincResampler, std::string> create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                          std::size_t channels, std::size_t chunk_frames);

  // `in`: channels planes of chunk_frames samples each (plane c at in + c * chunk_frames).
  // `out`: channels planes of max_output_frames() slots each. Returns the frames written per plane.
  std::size_t process(const float* in, float* out);

  std::size_t max_output_frames() const noexcept { return max_out_; }
  std::size_t chunk_frames() const noexcept { return chunk_; }
  std::size_t channels() const noexcept { return channels_; }

 private:
  SincResampler(std::uint32_t in_rate, std::uint32_t out_rate, std::size_t channels, std::size_t chunk_frames);

  std::uint64_t in_rate_;
  std::uint64_t out_rate_;
  std::size_t channels_;
  std::size_t chunk_;
  std::size_t max_out_;
  std::vector<float> table_;    // (kOversampling + 1) rows of kSincLen taps
  std::vector<float> history_;  // channels buffers of kSincLen + chunk frames
  std::uint64_t consumed_ = 0;  // input frames taken so far
  std::uint64_t next_out_ = 0;  // index of the next output frame
};

}  // namespace kavrel::audio::capture
