// The capture callbacks' cost per 10 ms device block, everything included:
// sample conversion, down-mixing, resampling (or decimation) to 16 kHz and the
// push into the capture ring. Goal: under 50 us per block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/audio/capture/desktop_capture.h"
#include "engine/audio/capture/mic_callback.h"

namespace {

namespace pa = kavrel::platform::audio;
using namespace kavrel::audio::capture;

// Microphone: 10 ms blocks at the given rate and channel count (f32 or i16).
void BM_MicBlock(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto channels = static_cast<std::uint16_t>(state.range(1));
  const bool i16 = state.range(2) != 0;
  const std::size_t frames = rate / 100;
  auto processor = MicProcessor::create(channels, rate);
  if (!processor) {
    state.SkipWithError("processor refused");
    return;
  }
  auto ring = kavrel::audio::CaptureRing::create(480'000);
  MicCallback callback(std::move(*processor), ring, nullptr);
  std::vector<float> f32(frames * channels);
  std::vector<std::int16_t> s16(frames * channels);
  for (std::size_t i = 0; i < f32.size(); ++i) {
    f32[i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
    s16[i] = static_cast<std::int16_t>(f32[i] * 32767.0f);
  }
  const pa::InputBlock block{i16 ? static_cast<const void*>(s16.data()) : f32.data(), frames, channels,
                             i16 ? pa::SampleFormat::I16 : pa::SampleFormat::F32, 0};
  for (auto _ : state) {
    callback.on_block(block);
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::to_string(rate) + " Hz x" + std::to_string(channels) + (i16 ? " i16" : " f32"));
}
BENCHMARK(BM_MicBlock)
    ->Args({48000, 2, 0})
    ->Args({48000, 1, 0})
    ->Args({44100, 2, 1})
    ->Args({16000, 1, 0})
    ->Unit(benchmark::kMicrosecond);

// Desktop: 10 ms of the default output's monitor, 48 kHz stereo f32.
void BM_DesktopBlock(benchmark::State& state) {
  auto ring = kavrel::audio::CaptureRing::create(480'000);
  auto running = std::make_shared<std::atomic<bool>>(true);
  DesktopAudioOutput output(ring, running);
  std::vector<float> samples(480 * 2, 0.25f);
  const pa::InputBlock block{samples.data(), 480, 2, pa::SampleFormat::F32, 0};
  for (auto _ : state) {
    output.on_block(block);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DesktopBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
