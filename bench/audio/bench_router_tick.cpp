// The router tick's own work besides recognition: one speech-gate advance per
// source and one lane plan. A whole tick has 320 us for everything.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "engine/audio/capture_ring.h"
#include "engine/pipeline/intake/lane_dispatcher.h"
#include "engine/pipeline/intake/speech_gate.h"

namespace {

using kavrel::audio::CaptureRing;
using kavrel::pipeline::intake::LaneDispatcher;
using kavrel::pipeline::intake::SourceDemand;
using kavrel::pipeline::intake::SpeechGateEntry;

// One advance of the gate with the "signal" detector over `range(0)` new
// samples of a full 30 s ring: 512 is one window, 32,768 the most one call reads.
// `range(1)` 1: the audio is loud from its first sample (the earliest exit of the
// signal rule); 0: quiet throughout (every sample checked).
void BM_GateStep(benchmark::State& state) {
  const auto fresh = static_cast<std::size_t>(state.range(0));
  auto ring = CaptureRing::create();
  {
    std::vector<float> audio(ring->max_len());
    const float amplitude = state.range(1) != 0 ? 0.2f : 0.001f;
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = amplitude * std::sin(static_cast<float>(i) * 0.05f);
    audio[audio.size() - fresh] = state.range(1) != 0 ? 0.2f : 0.0f;
    ring->lock().push_samples(audio);
  }
  SpeechGateEntry entry;
  entry.detector = kavrel::pipeline::intake::speech_gate::signal_detector();
  const std::uint64_t from = ring->max_len() - fresh;
  const auto now = CaptureRing::Clock::now();
  kavrel::pipeline::intake::speech_gate::check_lag(entry, "bench", *ring, now);
  for (auto _ : state) {
    entry.position = from;  // the same stretch again, without losing the place
    kavrel::pipeline::intake::speech_gate::check_lag(entry, "bench", *ring, now);
    benchmark::DoNotOptimize(entry.last_voice_position);
  }
}
BENCHMARK(BM_GateStep)->Args({512, 1})->Args({512, 0})->Args({5'120, 0})->Args({32'768, 0});

// One lane plan for three sources on two lanes, in the contended steady state:
// both lanes held and busy, the third source waiting but not yet long enough.
void BM_DispatchThreeSources(benchmark::State& state) {
  using Clock = LaneDispatcher::Clock;
  const auto t0 = Clock::now();
  LaneDispatcher dispatcher(2, t0);
  const std::vector<SourceDemand> demands = {
      {t0, t0, 1, 1, 0},
      {t0, t0, 2, 0, 1},
      {t0 + std::chrono::seconds(1), t0, 3, 0, 0},
  };
  const bool busy[2] = {true, true};
  benchmark::DoNotOptimize(dispatcher.dispatch(t0, demands, busy));
  const auto now = t0 + std::chrono::seconds(3);
  for (auto _ : state) {
    auto events = dispatcher.dispatch(now, demands, busy);
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_DispatchThreeSources);

// The same three sources when a lane changes hands every tick: fresh
// dispatchers, so each plan assigns both lanes.
void BM_DispatchThreeSourcesAssigning(benchmark::State& state) {
  using Clock = LaneDispatcher::Clock;
  const auto t0 = Clock::now();
  const std::vector<SourceDemand> demands = {
      {t0, t0, 1, 0, 0},
      {t0, t0, 2, 0, 1},
      {t0, t0, 3, 0, 0},
  };
  const bool busy[2] = {false, false};
  for (auto _ : state) {
    LaneDispatcher dispatcher(2, t0);
    auto events = dispatcher.dispatch(t0, demands, busy);
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_DispatchThreeSourcesAssigning);

}  // namespace

BENCHMARK_MAIN();
