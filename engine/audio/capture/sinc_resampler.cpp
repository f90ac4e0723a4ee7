#include "engine/audio/capture/sinc_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kavrel::audio::capture {

namespace {

double blackman_harris_squared(double u) {  // u in [0, 1]
  constexpr double tau = 2.0 * std::numbers::pi;
  const double w = 0.35875 - 0.48829 * std::cos(tau * u) + 0.14128 * std::cos(2.0 * tau * u) -
                   0.01168 * std::cos(3.0 * tau * u);
  return w * w;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

}  // namespace

std::expected<SincResampler, std::string> SincResampler::create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                                std::size_t channels, std::size_t chunk_frames) {
  if (in_rate == 0 || out_rate == 0) return std::unexpected(std::string("sample rates must be positive"));
  if (channels == 0) return std::unexpected(std::string("at least one channel is needed"));
  if (chunk_frames == 0) return std::unexpected(std::string("the chunk size must be positive"));
  return SincResampler(in_rate, out_rate, channels, chunk_frames);
}

SincResampler::SincResampler(std::uint32_t in_rate, std::uint32_t out_rate, std::size_t channels,
                             std::size_t chunk_frames)
    : in_rate_(in_rate), out_rate_(out_rate), channels_(channels), chunk_(chunk_frames) {
  const double ratio = static_cast<double>(out_rate) / static_cast<double>(in_rate);
  const double cutoff = kCutoff * std::min(1.0, ratio);  // as a fraction of the input's Nyquist frequency
  // Row r holds the taps for an output that sits r / kOversampling of a frame
  // after an input frame: tap j weighs the input at distance x = frac + 31 - j.
  constexpr double half = static_cast<double>(kSincLen) / 2.0;
  table_.assign((kOversampling + 1) * kSincLen, 0.0f);
  for (std::size_t r = 0; r <= kOversampling; ++r) {
    const double frac = static_cast<double>(r) / kOversampling;
    double row[kSincLen];
    double sum = 0.0;
    for (std::size_t j = 0; j < kSincLen; ++j) {
      const double x = frac + (half - 1.0) - static_cast<double>(j);
      const double u = (x + half) / static_cast<double>(kSincLen);
      row[j] = cutoff * sinc(cutoff * x) * blackman_harris_squared(u);
      sum += row[j];
    }
    // Unity gain at DC for every offset.
    for (std::size_t j = 0; j < kSincLen; ++j) table_[r * kSincLen + j] = static_cast<float>(row[j] / sum);
  }
  max_out_ = static_cast<std::size_t>((static_cast<std::uint64_t>(chunk_frames) * out_rate_ + in_rate_ - 1) /
                                      in_rate_) + 1;
  history_.assign(channels * (kSincLen + chunk_frames), 0.0f);
}

std::size_t SincResampler::process(const float* in, float* out) {
  const std::size_t span = kSincLen + chunk_;
  for (std::size_t c = 0; c < channels_; ++c) {
    std::memcpy(history_.data() + c * span + kSincLen, in + c * chunk_, chunk_ * sizeof(float));
  }
  const std::uint64_t before = consumed_;
  consumed_ += chunk_;
  std::size_t produced = 0;
  // Output k is centred half a filter before input position k * in / out; it
  // is ready once that position's frame has arrived. Its 64 taps end at that
  // frame, which lies in this call's buffer at index (pos - before) + kSincLen.
  for (;;) {
    const std::uint64_t num = next_out_ * in_rate_;
    const std::uint64_t pos = num / out_rate_;
    if (pos >= consumed_) break;
    const double phase = static_cast<double>(num % out_rate_) / static_cast<double>(out_rate_) * kOversampling;
    const auto row = std::min<std::size_t>(static_cast<std::size_t>(phase), kOversampling - 1);
    const float w = static_cast<float>(phase - static_cast<double>(row));
    const float* t0 = table_.data() + row * kSincLen;
    const float* t1 = t0 + kSincLen;
    // The taps for this offset, interpolated once for every channel.
    float taps[kSincLen];
    for (std::size_t j = 0; j < kSincLen; ++j) taps[j] = t0[j] + w * (t1[j] - t0[j]);
    const std::size_t first = static_cast<std::size_t>(pos - before) + 1;  // buffer index of tap 0
    for (std::size_t c = 0; c < channels_; ++c) {
      const float* x = history_.data() + c * span + first;
      float acc[8] = {};
      for (std::size_t j = 0; j < kSincLen; j += 8) {
        for (std::size_t k = 0; k < 8; ++k) acc[k] += taps[j + k] * x[j + k];
      }
      out[c * max_out_ + produced] = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
    }
    ++produced;
    ++next_out_;
  }
  for (std::size_t c = 0; c < channels_; ++c) {
    float* h = history_.data() + c * span;
    std::memmove(h, h + chunk_, kSincLen * sizeof(float));
  }
  return produced;
}

}  // namespace kavrel::audio::capture
