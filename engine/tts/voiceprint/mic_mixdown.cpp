#include "engine/tts/voiceprint/mic_mixdown.h"

#include <algorithm>
#include <cmath>

namespace kavrel::tts::voice_out {

namespace {

constexpr float kSmoothing = 0.05F;
constexpr float kStayActive = 0.001F;
constexpr float kBecomeActive = 0.004F;

}  // namespace

std::vector<float> downmix_active_channels(ChannelPicker& picker, std::span<const float> samples,
                                           std::size_t channels) {
  std::vector<float> mono;
  downmix_active_channels_into(picker, samples, channels, mono);
  return mono;
}

void downmix_active_channels_into(ChannelPicker& picker, std::span<const float> samples, std::size_t channels,
                                  std::vector<float>& mono) {
  if (channels <= 1) {
    mono.assign(samples.begin(), samples.end());
    return;
  }
  const std::size_t frames = samples.size() / channels;
  std::vector<float>& block = picker.block;
  block.assign(channels, 0.0F);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < channels; ++c) {
      const float s = samples[f * channels + c];
      block[c] += s * s;
    }
  }
  for (float& e : block) e /= static_cast<float>(std::max<std::size_t>(frames, 1));

  if (picker.energy.size() == channels && picker.active.size() == channels) {
    for (std::size_t c = 0; c < channels; ++c) picker.energy[c] += (block[c] - picker.energy[c]) * kSmoothing;
  } else {
    picker.energy = block;
    picker.active.assign(channels, true);
  }
  const float peak = *std::max_element(picker.energy.begin(), picker.energy.end());
  for (std::size_t c = 0; c < channels; ++c) {
    const float need = peak * (picker.active[c] ? kStayActive : kBecomeActive);
    picker.active[c] = picker.energy[c] >= need;
  }
  if (std::none_of(picker.active.begin(), picker.active.end(), [](bool a) { return a; })) {
    picker.active.assign(channels, true);
  }
  const auto count = static_cast<std::size_t>(std::count(picker.active.begin(), picker.active.end(), true));
  const float scale = 1.0F / static_cast<float>(std::max<std::size_t>(count, 1));

  mono.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0F;
    for (std::size_t c = 0; c < channels; ++c) {
      if (picker.active[c]) sum += samples[f * channels + c];
    }
    mono[f] = sum * scale;
  }
}

void LinearResampler::reset(std::uint32_t input_rate, std::uint32_t output_rate) {
  position_ = 1.0;
  input_rate_ = input_rate;
  output_rate_ = output_rate;
  last_ = 0.0F;
}

std::vector<float> LinearResampler::process(std::span<const float> block) {
  std::vector<float> out;
  process_into(block, out);
  return out;
}

void LinearResampler::process_into(std::span<const float> block, std::vector<float>& out) {
  out.clear();
  if (input_rate_ == 0 || output_rate_ == 0) return;
  const double step = static_cast<double>(input_rate_) / static_cast<double>(output_rate_);
  const auto n = static_cast<double>(block.size());
  out.reserve(static_cast<std::size_t>(n / step) + 2);
  while (position_ <= n) {
    const auto i = static_cast<std::size_t>(std::floor(position_));
    const float a = i >= 1 ? block[i - 1] : last_;
    const float b = i < block.size() ? block[i] : a;
    out.push_back(a + (b - a) * static_cast<float>(position_ - static_cast<double>(i)));
    position_ += step;
  }
  position_ -= n;
  if (!block.empty()) last_ = block.back();
}

}  // namespace kavrel::tts::voice_out
