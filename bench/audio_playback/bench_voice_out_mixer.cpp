// The real-time callbacks of this area, per 10 ms block: the voice-out mixer filling a
// 48 kHz stereo output block (speech crossfading with the microphone passthrough, the
// microphone alone, speech on a plain output, the idle cable's comfort noise), and the level
// probe measuring a 48 kHz mono 16-bit input block. The mixer must not allocate: operator
// new is counted around each callback and a benchmark whose callback allocated fails.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/common/allocation_count.h"
#include "engine/audio/playback/level_probe.h"
#include "engine/audio/playback/playback_mixer.h"

namespace {

namespace vo = kavrel::audio::voice_out;
namespace lp = kavrel::audio::level_probe;

constexpr std::size_t kFrames = 480;  // 10 ms at 48 kHz

// speech: alternate 10 ms of speech with 10 ms without (the crossfade keeps moving); mic: one
// 10 ms microphone block per rendered block; cable: the passthrough mix (noise, crossfade) is on.
void run_mixer(benchmark::State& state, bool cable, bool speech, bool mic) {
  vo::PassthroughQueue queue;
  vo::PlaybackMixer mixer;
  mixer.speech_queue = std::make_shared<vo::SpeechQueue>();
  if (cable) {
    mixer.passthrough = std::make_shared<vo::PassthroughMix>();
    mixer.passthrough->rng = 1;
    mixer.passthrough->silence_hold = ~std::uint64_t{0};  // the idle cable keeps its noise
  }
  mixer.channels = 2;
  mixer.sample_rate = 48000;
  mixer.step = 1.0F / 480.0F;
  mixer.queue = &queue;
  std::vector<float> voice(kFrames), capture(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    voice[i] = 0.9F * std::sin(static_cast<float>(i) * 0.05F);
    capture[i] = 0.3F * std::sin(static_cast<float>(i) * 0.01F);
  }
  std::vector<float> out(kFrames * 2);
  bool speaking = false;
  std::uint64_t allocated = 0;
  for (auto _ : state) {
    state.PauseTiming();
    speaking = !speaking;
    if (speech && speaking) mixer.speech_queue->samples.push(voice);
    if (mic) queue.samples.push(capture);
    const std::uint64_t before = kavrel::bench::allocations();
    state.ResumeTiming();
    vo::playback_callback(mixer, out);
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    allocated += kavrel::bench::allocations() - before;
    state.ResumeTiming();
  }
  state.counters["allocs"] = static_cast<double>(allocated);
  if (allocated != 0) state.SkipWithError("the render callback allocated");
}

void BM_MixerBlockSpeechAndPassthrough(benchmark::State& state) { run_mixer(state, true, true, true); }
BENCHMARK(BM_MixerBlockSpeechAndPassthrough);
void BM_MixerBlockPassthroughOnly(benchmark::State& state) { run_mixer(state, true, false, true); }
BENCHMARK(BM_MixerBlockPassthroughOnly);
void BM_MixerBlockIdleCable(benchmark::State& state) { run_mixer(state, true, false, false); }
BENCHMARK(BM_MixerBlockIdleCable);
void BM_MixerBlockSpeechPlainOutput(benchmark::State& state) { run_mixer(state, false, true, false); }
BENCHMARK(BM_MixerBlockSpeechPlainOutput);

void BM_LevelProbeBlockI16(benchmark::State& state) {
  lp::LevelProbe probe{std::make_shared<lp::LevelProbeStats>(), lp::window_samples(1, 48000), 0, 0};
  std::vector<std::int16_t> block(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) block[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.03));
  for (auto _ : state) {
    lp::input_callback(probe, std::span<const std::int16_t>(block));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LevelProbeBlockI16);

}  // namespace
BENCHMARK_MAIN();
