#pragma once
// Audio utilities of voice out: the speed change, a chunked resampler for one channel (the device
// output feeds it fixed blocks and gets the proportional number of frames for
// each), the whole-buffer resampling built on it, and the zero-phase 75 Hz
// high-pass that voice learning runs over recordings.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/tts/synthesis/tempo.h"

namespace kavrel::tts::voice_out {

inline constexpr std::size_t kResampleChunk = 1024;

// The pitch-keeping speed change of synthesized speech: one-shot for whole clips, and the
// streaming form fed chunk by chunk (engine/tts/synthesis/tempo.h).
using StreamStretcher = cosy::tempo::Stretcher;
inline std::vector<float> time_stretch(std::span<const float> samples, float speed) {
  return cosy::tempo::stretch(samples, speed);
}

// A streaming resampler from one rate to another (soxr underneath). Each chunk of
// `chunk_frames` input frames gives exactly the frames that belong to it at the target
// rate (the ratio reduced by the greatest common divisor; fractions carry over to later
// chunks), led by a fixed silence of twice a chunk's output and 256 frames that holds the
// resampler's delay.
class Resampler {
 public:
  static std::expected<Resampler, std::string> create(std::uint32_t from, std::uint32_t to,
                                                      std::size_t chunk_frames = kResampleChunk);
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;
  ~Resampler();

  [[nodiscard]] std::size_t chunk_frames() const noexcept { return chunk_; }
  // Exactly chunk_frames() samples in; an error text for any other size or a failure of the resampler.
  std::expected<std::vector<float>, std::string> process(std::span<const float> chunk);
  // Times a chunk's output had to be padded with silence beyond the lead (the resampler fell behind).
  [[nodiscard]] std::size_t late_chunks() const noexcept { return late_; }

 private:
  struct State;
  explicit Resampler(std::unique_ptr<State> state, std::size_t chunk, std::uint64_t up, std::uint64_t down);
  std::unique_ptr<State> state_;
  std::size_t chunk_ = kResampleChunk;
  std::uint64_t up_ = 1;    // target rate / gcd
  std::uint64_t down_ = 1;  // source rate / gcd
  std::uint64_t chunks_in_ = 0;
  std::uint64_t emitted_ = 0;
  std::size_t late_ = 0;
  std::vector<float> pending_;  // resampled frames not yet handed out
};

// `samples` from `from` Hz to `to` Hz in chunks of 1024, the last one completed with zeros;
// every chunk's whole output (so the result holds the delay and the padding's output).
// Empty input gives empty output.
std::expected<std::vector<float>, std::string> resample_buffer(std::span<const float> samples, std::uint32_t from,
                                                               std::uint32_t to);

// A second-order Butterworth high-pass at 75 Hz run forward and then backward over
// `samples` (no phase shift); nothing for fewer than 16 samples or a rate of 0.
void high_pass_zero_phase(std::span<float> samples, std::uint32_t sample_rate);

}  // namespace kavrel::tts::voice_out
