#pragma once
// Microphone audio made ready for voice out and voice learning: the mono mixdown of
// the channels that carry the voice (a headset's dead or nearly silent channels are
// left out, so they do not halve the level) and a streaming linear resampler.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavrel::tts::voice_out {

// Which channels of a microphone carry sound: each channel's energy, smoothed over
// blocks, and whether it is counted in the mixdown. Sized to the channel count of the
// last block (empty at first); a new channel count starts afresh.
struct ChannelPicker {
  std::vector<float> energy;
  std::vector<bool> active;
  std::vector<float> block;  // scratch: this block's energy per channel
};

// One mono sample per whole frame of the interleaved `samples` (`channels` per frame; a
// trailing partial frame is ignored): the mean of the active channels. A channel stays
// active while its smoothed energy is at least 0.1 % of the loudest channel's and
// becomes active again at 0.4 %; with none active all are. One channel (or none) gives
// a copy of the samples.
std::vector<float> downmix_active_channels(ChannelPicker& picker, std::span<const float> samples,
                                           std::size_t channels);
// The same into `mono` (resized to the frame count): once the picker and `mono` have seen a block of
// this size and channel count, nothing is allocated.
void downmix_active_channels_into(ChannelPicker& picker, std::span<const float> samples, std::size_t channels,
                                  std::vector<float>& mono);

// Linear interpolation from one rate to another across blocks: one sample of delay,
// and no break at block boundaries (the previous block's last sample leads the next).
class LinearResampler {
 public:
  LinearResampler() = default;
  LinearResampler(std::uint32_t input_rate, std::uint32_t output_rate) { reset(input_rate, output_rate); }

  // Back to the start: position 1, the two rates, a last sample of 0.
  void reset(std::uint32_t input_rate, std::uint32_t output_rate);
  [[nodiscard]] std::uint32_t input_rate() const noexcept { return input_rate_; }
  [[nodiscard]] std::uint32_t output_rate() const noexcept { return output_rate_; }

  // The block at the output rate; nothing while either rate is 0.
  std::vector<float> process(std::span<const float> block);
  // The same into `out` (emptied first): nothing is allocated once `out` has held a block this long.
  void process_into(std::span<const float> block, std::vector<float>& out);

 private:
  double position_ = 1.0;
  std::uint32_t input_rate_ = 0;
  std::uint32_t output_rate_ = 0;
  float last_ = 0.0F;
};

}  // namespace kavrel::tts::voice_out
