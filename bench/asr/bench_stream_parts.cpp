// The stream pipeline's per-tick work without the decode: the speech
// accumulator and the diagnostics, per 32 ms tick (512 samples at 16 kHz).
// Goal for a whole pipeline step: at most 0.1 ms per tick and stream.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/asr/stream/pipeline_diagnostics.h"
#include "engine/asr/stream/speech_accumulator.h"

namespace {

using kavrel::asr::stream::Clock;
using kavrel::asr::stream::PipelineDiagnostics;
using kavrel::asr::stream::PipelineProfile;
using kavrel::asr::stream::SpeechAccumulator;

std::vector<float> tone(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.1F * std::sin(static_cast<float>(i) * 0.05F);
  return out;
}

// Speech for 3 s, silence for 1.5 s, over and over: utterances open, run
// through interims, the hangover and the pending ring, and end.
void BM_AccumulatorAndDiagnosticsTick(benchmark::State& state) {
  const auto chunk = tone(512);
  SpeechAccumulator acc(PipelineProfile::mic());
  PipelineDiagnostics diag(3);
  Clock::time_point now{};
  std::uint64_t tick = 0;
  for (auto _ : state) {
    now += std::chrono::milliseconds(32);
    const bool speech = tick++ % 141 < 94;
    auto event = acc.push(speech, chunk, now);
    diag.record_event(event, acc);
    if (event == kavrel::asr::stream::AccumulatorEvent::final) acc.reset();  // as the decode stage does after a final
    benchmark::DoNotOptimize(event);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_AccumulatorAndDiagnosticsTick);

void BM_SilentTickOutsideUtterance(benchmark::State& state) {
  const std::vector<float> chunk(512, 0.001F);
  SpeechAccumulator acc(PipelineProfile::mic());
  Clock::time_point now{};
  for (auto _ : state) {
    now += std::chrono::milliseconds(32);
    benchmark::DoNotOptimize(acc.push(false, chunk, now));
  }
}
BENCHMARK(BM_SilentTickOutsideUtterance);

}  // namespace

BENCHMARK_MAIN();
