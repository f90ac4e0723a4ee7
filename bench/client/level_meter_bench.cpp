// The audio page's meter on the real-time path: the cost of one 10 ms block
// (480 frames at 48 kHz), mono and stereo, f32 and i16, as the level
// monitor's callback runs it (gain from the settings' atomic, meter update),
// and the loopback's capture and playback of the same block. Goal: under 5 us
// per block. The callback path must not allocate: operator new is counted
// while the loop runs and a benchmark that allocated fails.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "bench/common/allocation_count.h"
#include "client/audio_settings/loopback.h"
#include "client/audio_settings/settings_service.h"

namespace {

using namespace kavrel::client::audio;

constexpr std::size_t kFrames = 480;

template <class S>
std::vector<S> block(std::uint16_t channels) {
  std::vector<S> out(kFrames * channels);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float v = 0.5F * std::sin(static_cast<float>(i) * 0.05F);
    if constexpr (std::is_same_v<S, float>)
      out[i] = v;
    else
      out[i] = static_cast<S>(v * 32767.0F);
  }
  return out;
}

void check_no_allocation(benchmark::State& state, std::uint64_t before) {
  const auto allocated = kavrel::bench::allocations() - before;
  state.counters["allocs"] = static_cast<double>(allocated);
  if (allocated != 0) state.SkipWithError("the real-time path allocated");
}

// The level monitor's callback body for one block.
void BM_LevelMeterBlock(benchmark::State& state) {
  const auto channels = static_cast<std::uint16_t>(state.range(0));
  const bool i16 = state.range(1) != 0;
  const auto f32 = block<float>(channels);
  const auto s16 = block<std::int16_t>(channels);
  SharedSettings settings;
  LevelState level;
  LevelMeter meter;
  const auto before = kavrel::bench::allocations();
  for (auto _ : state) {
    const float gain = settings.input_volume.load(std::memory_order_relaxed);
    if (i16)
      meter.feed_i16(s16.data(), s16.size(), channels, gain, level);
    else
      meter.feed_f32(f32.data(), f32.size(), channels, gain, level);
    benchmark::DoNotOptimize(level.level.load(std::memory_order_relaxed));
  }
  check_no_allocation(state, before);
  state.SetLabel(i16 ? "i16" : "f32");
}
BENCHMARK(BM_LevelMeterBlock)->ArgsProduct({{1, 2}, {0, 1}})->ArgNames({"channels", "i16"});

// The loopback's capture (down-mix, queue, meter) and playback of one block.
void BM_LoopbackBlock(benchmark::State& state) {
  const auto channels = static_cast<std::uint16_t>(state.range(0));
  const auto in = block<float>(channels);
  std::vector<float> out(kFrames * 2);
  auto ring = std::make_unique<SpscRingBuffer>();
  SharedSettings settings;
  LevelState level;
  LevelMeter meter;
  const auto before = kavrel::bench::allocations();
  for (auto _ : state) {
    (void)ring->push_block(in.data(), in.size(), channels, settings.input_volume.load(std::memory_order_relaxed),
                           meter, level);
    ring->pop_block(out, 2, settings.output_volume.load(std::memory_order_relaxed));
    benchmark::DoNotOptimize(out.data());
  }
  check_no_allocation(state, before);
}
BENCHMARK(BM_LoopbackBlock)->Arg(1)->Arg(2)->ArgName("channels");

}  // namespace

BENCHMARK_MAIN();
