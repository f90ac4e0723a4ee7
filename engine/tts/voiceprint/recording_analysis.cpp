#include "engine/tts/voiceprint/recording_analysis.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>

namespace kavrel::tts::service {

namespace {

// RMS of samples[from, to), both clipped to the recording; 0 for an empty range.
float rms_between(std::span<const float> samples, std::ptrdiff_t from, std::ptrdiff_t to) {
  const auto n = static_cast<std::ptrdiff_t>(samples.size());
  from = std::clamp<std::ptrdiff_t>(from, 0, n);
  to = std::clamp<std::ptrdiff_t>(to, 0, n);
  if (to <= from) {
    return 0.0F;
  }
  double sum = 0.0;
  for (std::ptrdiff_t i = from; i < to; ++i) {
    const double v = samples[static_cast<std::size_t>(i)];
    sum += v * v;
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(to - from)));
}

}  // namespace

std::vector<float> trim_silence(std::span<const float> samples, std::uint32_t sample_rate) {
  float peak = 0.0F;
  for (const float v : samples) {
    peak = std::max(peak, std::fabs(v));
  }
  if (!(peak >= 0.0001F)) {
    return {};
  }
  const auto n = static_cast<std::ptrdiff_t>(samples.size());
  const auto window = std::max<std::ptrdiff_t>(1, sample_rate / 100);
  const std::ptrdiff_t half = window / 2;
  // A window of one sample (rates below 200 Hz) still reads that sample.
  const std::ptrdiff_t reach = std::max<std::ptrdiff_t>(half, 1);
  const std::ptrdiff_t margin = std::max<std::ptrdiff_t>(window, sample_rate / 20);
  const float threshold = std::max(peak * 0.06F, 0.01F);

  std::ptrdiff_t start = 0;
  while (start < n && !(rms_between(samples, start - half, start + reach) > threshold)) {
    start += window;
  }
  if (start >= n) {
    return {};  // audible, but no window loud enough to be speech
  }
  std::ptrdiff_t end = n;
  while (end > start && !(rms_between(samples, end - 1 - half, end + reach - 1) > threshold)) {
    end -= window;
  }
  const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, start - margin);
  const std::ptrdiff_t to = std::min(n, end + margin);
  if (to <= from) {
    return {};
  }
  return {samples.begin() + from, samples.begin() + to};
}

float level_spread_db(std::span<const float> samples, std::uint32_t sample_rate) {
  const std::size_t frame = std::max<std::size_t>(64, sample_rate / 40);
  const std::size_t frames = samples.size() / frame;
  if (frames < 4) {
    return 0.0F;
  }
  std::vector<float> levels(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const auto at = static_cast<std::ptrdiff_t>(f * frame);
    levels[f] = rms_between(samples, at, at + static_cast<std::ptrdiff_t>(frame));
  }
  std::ranges::sort(levels);
  const float high = std::max(levels[frames * 9 / 10], 1e-7F);
  const float low = std::max(levels[frames / 10], 1e-7F);
  return 20.0F * std::log10(high / low);
}

float learning_progress(const LearningState& state) {
  if (state.validating) {
    return 0.8F;
  }
  const float rate = static_cast<float>(std::max<std::uint32_t>(state.sample_rate, 1));
  std::size_t longest = 0;
  for (const auto& segment : state.segments) {
    longest = std::max(longest, segment.size());
  }
  const float by_segment = static_cast<float>(longest) / rate / 4.5F;
  const float by_total = state.total_s / 90.0F;
  return std::min(std::max(by_segment, by_total), 1.0F) * 0.8F;
}

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace kavrel::tts::service
