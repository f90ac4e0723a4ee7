// The real-time callbacks of this area, per 10 ms block: the voice-out mixer filling a
// 48 kHz stereo output block (speech crossfading with the microphone passthrough), and the
// level probe measuring a 48 kHz mono 16-bit input block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/audio/playback/level_probe.h"
#include "engine/audio/playback/playback_mixer.h"

namespace {

namespace vo = kavrel::audio::voice_out;
namespace lp = kavrel::audio::level_probe;

constexpr std::size_t kFrames = 480;  // 10 ms at 48 kHz

void BM_MixerBlockSpeechAndPassthrough(benchmark::State& state) {
  vo::PassthroughQueue queue;
  vo::PlaybackMixer mixer;
  mixer.speech_queue = std::make_shared<vo::SpeechQueue>();
  mixer.passthrough = std::make_shared<vo::PassthroughMix>();
  mixer.passthrough->rng = 1;
  mixer.passthrough->silence_hold = 48000;
  mixer.channels = 2;
  mixer.sample_rate = 48000;
  mixer.step = 1.0F / 480.0F;
  mixer.queue = &queue;
  std::vector<float> speech(kFrames), mic(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    speech[i] = 0.9F * std::sin(static_cast<float>(i) * 0.05F);
    mic[i] = 0.3F * std::sin(static_cast<float>(i) * 0.01F);
  }
  std::vector<float> out(kFrames * 2);
  bool speaking = false;
  for (auto _ : state) {
    state.PauseTiming();
    speaking = !speaking;  // alternate so the crossfade keeps moving
    if (speaking) mixer.speech_queue->samples.push(speech);
    queue.samples.push(mic);
    state.ResumeTiming();
    vo::playback_callback(mixer, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MixerBlockSpeechAndPassthrough);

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
