#include "engine/audio/capture/mic_processor.h"

#include <algorithm>
#include <cstring>

namespace kavrel::audio::capture {

std::expected<MicProcessor, CaptureError> MicProcessor::create(std::uint16_t channels, std::uint32_t input_rate) {
  if (channels == 0) return std::unexpected(CaptureError::resampling("the device reports no channels"));
  std::optional<SincResampler> resampler;
  if (input_rate != kOutputRate) {
    auto made = SincResampler::create(input_rate, kOutputRate, channels, kChunkFrames);
    if (!made) return std::unexpected(CaptureError::resampling(made.error()));
    resampler.emplace(std::move(*made));
  }
  return MicProcessor(channels, input_rate, std::move(resampler));
}

MicProcessor::MicProcessor(std::uint16_t channels, std::uint32_t input_rate, std::optional<SincResampler> resampler)
    : channels_(channels), input_rate_(input_rate), resampler_(std::move(resampler)) {
  if (resampler_) {
    pending_.reserve(std::size_t{channels_} * 2 * kChunkFrames);
    planes_in_.assign(std::size_t{channels_} * kChunkFrames, 0.0f);
    planes_out_.assign(std::size_t{channels_} * resampler_->max_output_frames(), 0.0f);
  }
}

std::size_t MicProcessor::max_output(std::size_t frames) const noexcept {
  if (!resampler_) return frames;
  // Pending holds fewer than one chunk before the block arrives.
  const std::size_t chunks = (frames + kChunkFrames - 1) / kChunkFrames + 1;
  return chunks * resampler_->max_output_frames();
}

std::expected<void, CaptureError> MicProcessor::process(std::span<const float> interleaved, std::vector<float>& out) {
  const std::size_t ch = channels_;
  if (!resampler_) {
    const std::size_t frames = interleaved.size() / ch;
    if (ch == 1) {
      out.insert(out.end(), interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(frames));
      return {};
    }
    const float scale = 1.0f / static_cast<float>(ch);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < ch; ++c) sum += interleaved[f * ch + c];
      out.push_back(sum * scale);
    }
    return {};
  }
  const std::size_t chunk = ch * kChunkFrames;
  while (!interleaved.empty()) {
    // Pending never holds a full chunk here, so one more chunk always fits.
    const std::size_t room = pending_.capacity() - pending_.size();
    const std::size_t take = std::min(room, interleaved.size());
    pending_.insert(pending_.end(), interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(take));
    interleaved = interleaved.subspan(take);
    while (pending_.size() >= chunk) run_chunk(out);
  }
  return {};
}

void MicProcessor::run_chunk(std::vector<float>& out) {
  const std::size_t ch = channels_;
  for (std::size_t f = 0; f < kChunkFrames; ++f) {
    for (std::size_t c = 0; c < ch; ++c) planes_in_[c * kChunkFrames + f] = pending_[f * ch + c];
  }
  const std::size_t rest = pending_.size() - ch * kChunkFrames;
  std::memmove(pending_.data(), pending_.data() + ch * kChunkFrames, rest * sizeof(float));
  pending_.resize(rest);

  const std::size_t produced = resampler_->process(planes_in_.data(), planes_out_.data());
  const std::size_t stride = resampler_->max_output_frames();
  const float scale = 1.0f / static_cast<float>(ch);
  for (std::size_t f = 0; f < produced; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < ch; ++c) sum += planes_out_[c * stride + f];
    out.push_back(ch == 1 ? sum : sum * scale);
  }
}

}  // namespace kavrel::audio::capture
