/*
 * Measures how loud an input is, block by block, on the thread that delivers the samples. Each
 * overload of input_callback supplies a conversion to float and hands the block to the shared
 * template, which keeps the partly filled window in the probe and publishes the peak and the
 * active windows through the shared atomics. The window length comes from the probe, so it has to
 * be set before the first block; window_samples computes it from the stream's layout.
 */
#include "engine/audio/playback/level_probe.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kavrel::audio::level_probe {

namespace {

template <class T, class Convert>
void measure(LevelProbe& probe, std::span<const T> block, Convert convert) noexcept {
  const std::uint32_t window = probe.window == 0 ? 1 : probe.window;
  std::uint32_t count = probe.count;
  float sum = probe.sum;
  float peak = 0;
  std::uint32_t active = 0;
  for (const T raw : block) {
    const float x = convert(raw);
    sum += x * x;
    ++count;
    // Windows run across block borders: with a window of 1920 and blocks of 1024 samples, the
    // first window ends 896 samples into the second block.
    if (count >= window) {
      if (std::sqrt(sum / static_cast<float>(count)) >= kActiveLevel) ++active;
      sum = 0;
      count = 0;
    }
    const float magnitude = std::fabs(x);
    if (magnitude > peak) peak = magnitude;  // NaN never compares greater
  }
  // The unfinished window is kept even without stats, so the next block continues it.
  probe.count = count;
  probe.sum = sum;
  if (!probe.stats) return;
  // Bit patterns of non-negative floats sort like the floats themselves, so an integer comparison
  // finds the larger peak.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(peak);
  std::uint32_t seen = probe.stats->peak.load(std::memory_order_relaxed);
  while (bits > seen && !probe.stats->peak.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
  }
  if (active != 0) probe.stats->active_windows.fetch_add(active, std::memory_order_relaxed);
}

}  // namespace

float LevelProbeStats::peak_value() const noexcept {
  return std::bit_cast<float>(peak.load(std::memory_order_relaxed));
}

std::uint32_t window_samples(std::uint16_t channels, std::uint32_t sample_rate) noexcept {
  // Computed in 64 bits so the product can't wrap; 2 channels at 48000 Hz give 1920.
  const std::uint64_t n = std::uint64_t{channels} * sample_rate / 50;
  return n == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

void input_callback(LevelProbe& probe, std::span<const float> block) noexcept {
  measure(probe, block, [](float s) { return s; });
}
void input_callback(LevelProbe& probe, std::span<const std::int16_t> block) noexcept {
  measure(probe, block, [](std::int16_t s) { return static_cast<float>(s) / 32768.0F; });
}
void input_callback(LevelProbe& probe, std::span<const std::uint16_t> block) noexcept {
  // Unsigned samples rest at 32768, which maps to 0; 0 maps to -1.
  measure(probe, block, [](std::uint16_t s) { return (static_cast<float>(s) - 32768.0F) / 32768.0F; });
}
void input_callback(LevelProbe& probe, std::span<const std::int32_t> block) noexcept {
  measure(probe, block, [](std::int32_t s) { return static_cast<float>(s) / 2147483648.0F; });
}

bool accepts(platform::audio::SampleFormat format) noexcept {
  using platform::audio::SampleFormat;
  return format == SampleFormat::F32 || format == SampleFormat::I16 || format == SampleFormat::U16 ||
         format == SampleFormat::I32;
}

void input_callback(LevelProbe& probe, const platform::audio::InputBlock& block) noexcept {
  using platform::audio::SampleFormat;
  if (block.data == nullptr) return;
  const std::size_t n = block.frames * (block.channels == 0 ? 1 : block.channels);
  switch (block.format) {
    case SampleFormat::F32:
      return input_callback(probe, std::span(static_cast<const float*>(block.data), n));
    case SampleFormat::I16:
      return input_callback(probe, std::span(static_cast<const std::int16_t*>(block.data), n));
    case SampleFormat::U16:
      return input_callback(probe, std::span(static_cast<const std::uint16_t*>(block.data), n));
    case SampleFormat::I32:
      return input_callback(probe, std::span(static_cast<const std::int32_t*>(block.data), n));
    default:
      return;
  }
}

}  // namespace kavrel::audio::level_probe
