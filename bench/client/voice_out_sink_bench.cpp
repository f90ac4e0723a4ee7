// The voice-out sink's render callback on the real-time path: the cost of one
// 10 ms block (480 frames at 48 kHz, stereo) on the cable with speech and the
// forwarded microphone through the process's passthrough bed, on the cable
// with speech alone, on the cable idle (dither), and on a plain output.
// Goal: under 20 us per block. The callback must not allocate: operator new is
// counted while the timed loop runs and a benchmark that allocated fails.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "bench/common/allocation_count.h"
#include "client/voice_out/forward.h"
#include "client/voice_out/sink.h"

namespace {

namespace vo = kavrel::client::voice_out;
namespace sink = vo::sink;

constexpr std::size_t kFrames = 480;
constexpr std::uint16_t kChannels = 2;
constexpr std::uint32_t kRate = 48000;

std::vector<float> tone(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.7F * std::sin(static_cast<float>(i) * 0.06F);
  return out;
}

std::unique_ptr<sink::RenderState> make_state(bool cable, sink::BedPort* bed) {
  auto state = std::make_unique<sink::RenderState>();
  state->queue = std::make_shared<sink::SampleRing>(std::size_t{1} << 21);
  state->device_rate = kRate;
  state->gain_step = 1.0F / (kRate * 0.02F);
  state->idle_threshold = kRate * 800 / 1000;
  state->cable = cable;
  state->bed.store(bed);
  return state;
}

void check_no_allocation(benchmark::State& state, std::uint64_t allocated) {
  state.counters["allocs"] = static_cast<double>(allocated);
  if (allocated != 0) state.SkipWithError("the render callback allocated");
}

// speech: keep the queue fed; mic: feed the bed one 10 ms capture block per rendered block.
void run(benchmark::State& state, bool cable, bool speech, bool mic) {
  const auto voice = tone(std::size_t{1} << 20);
  const auto capture = tone(kFrames);
  vo::PassthroughBed& bed = vo::passthrough_bed();
  const std::uint64_t generation = bed.bind_output(kRate);
  bed.arm();
  auto render_state = make_state(cable, mic ? &sink::process_bed() : nullptr);
  std::vector<float> out(kFrames * kChannels);
  if (speech) render_state->queue->push(voice);
  // Only the render call's own allocations count (the capture side's run untimed, in between).
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    if ((speech && render_state->queue->size() < kFrames) || mic) {
      state.PauseTiming();
      if (speech && render_state->queue->size() < kFrames) render_state->queue->push(voice);
      if (mic) bed.push_capture(capture.data(), capture.size(), 1, kRate);
      state.ResumeTiming();
    }
    const auto before = kavrel::bench::allocations();
    sink::render(*render_state, out, kChannels);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    allocations += kavrel::bench::allocations() - before;
  }
  check_no_allocation(state, allocations);
  bed.disarm();
  bed.release_output(generation);
}

void BM_CableSpeechAndMic(benchmark::State& state) { run(state, true, true, true); }
void BM_CableMicOnly(benchmark::State& state) { run(state, true, false, true); }
void BM_CableSpeechOnly(benchmark::State& state) { run(state, true, true, false); }
void BM_CableIdle(benchmark::State& state) { run(state, true, false, false); }
void BM_PlainOutputSpeech(benchmark::State& state) { run(state, false, true, false); }

BENCHMARK(BM_CableSpeechAndMic)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CableMicOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CableSpeechOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CableIdle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainOutputSpeech)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
