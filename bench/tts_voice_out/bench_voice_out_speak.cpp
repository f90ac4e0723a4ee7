// Per spoken segment, without synthesis (a scripted engine hands 3 s at 24 kHz in 80 ms chunks):
// the speaking steps' own cost for a streamed clip at the default speed 1.3 and at 1.0 (stretched and
// queued on a 48 kHz cable sink as it comes), and for a replay of the pre-rendered clip (queued whole).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/worker/voice_out_speak.h"
#include "platform/audio/fake_host.h"

namespace {

namespace vo = kavrel::tts::voice_out;
namespace pa = kavrel::platform::audio;
namespace tts = kavrel::tts;

constexpr std::size_t kChunk = 1920;  // 80 ms at 24 kHz
constexpr std::size_t kSamples = 24000 * 3;

struct Bench {
  std::shared_ptr<pa::FakeHost> host = std::make_shared<pa::FakeHost>();
  std::vector<float> clip = std::vector<float>(kSamples);
  vo::SpeakWorker w;

  Bench() {
    pa::FakeDeviceSpec spec = pa::fake_output("cable", "Kavrel Virtual Audio Cable", 2, 48000);
    host->add_device(spec);
    host->set_defaults("", "cable");
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = 0.3F * std::sin(static_cast<float>(i) * 0.05F);
    w.shared = std::make_shared<tts::TtsSharedState>();
    w.shared->enabled = true;
    w.host = host.get();
    w.engine.emplace();
    w.engine->sample_rate = 24000;
    w.shared->engine_kind.set(tts::EngineKind::Qwen3Tts);
    w.loading.prefer_cosyvoice = false;
    w.synthesis.stream = [this](vo::SpeakWorker&, const vo::SynthAsk&, const kavrel::tts::cosy::AudioDelivery& deliver)
        -> std::expected<std::size_t, std::string> {
      for (std::size_t at = 0; at < clip.size(); at += kChunk)
        deliver(std::span<const float>(clip).subspan(at, std::min(kChunk, clip.size() - at)));
      return clip.size();
    };
    w.synthesis.whole = [this](vo::SpeakWorker&, const vo::SynthAsk&) -> std::expected<std::vector<float>, std::string> {
      return clip;
    };
  }
  tts::command::Speak segment() const {
    // A long enough text that 3 s stays under its frame budget.
    return tts::command::Speak{std::string(200, 'a'), "en",
                               kavrel::tts::cosy::cancel::synthesis_epoch().load(), false};
  }
  void drain(benchmark::State& state) {
    state.PauseTiming();
    if (w.sink) vo::discard(*w.sink);
    state.ResumeTiming();
  }
};

// Argument: the speaking speed in hundredths (100: the stretcher is bypassed).
void BM_SpeakStreamed(benchmark::State& state) {
  Bench b;
  b.w.shared->speed = static_cast<float>(state.range(0)) / 100.0F;
  for (auto _ : state) {
    vo::speak_segment(b.w, b.segment());
    b.drain(state);
  }
  if (b.w.shared->counters.streamed_clips.load() != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("a clip was not streamed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpeakStreamed)->Arg(130)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_SpeakReplay(benchmark::State& state) {
  Bench b;
  const tts::command::Speak segment = b.segment();
  for (auto _ : state) {
    state.PauseTiming();
    vo::prerender(b.w, tts::command::PreRender{segment.text, segment.language, segment.epoch});
    state.ResumeTiming();
    vo::speak_segment(b.w, segment);
    b.drain(state);
  }
  if (b.w.shared->counters.presynth_hits.load() != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("a clip was not replayed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpeakReplay)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
