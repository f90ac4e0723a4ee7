// The talker's overhead per synthesized second: QwenTalker::generate of one
// second of speech (13 codec frames at 12.5 a second, 24,000 samples read
// twice and copied once) on the stand-in libraries of the talker's tests,
// whose calls cost next to nothing. What is measured is the talker's own work
// outside the models: binding, reset, the input record, the frame loop with
// its cancellation checks and pacing, reading and checking the output. As the
// talker hands out its audio once the text is generated, the same figure is
// its text-in to first-audio time less model time.
//
//   build/bench/tts_talker/bench_tts_talker
//
// Goal: well under the 20 ms first-audio budget.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "engine/tts/qwen/qwen_talker.h"
#include "qwen_talker_stub.h"

namespace {

namespace cosy = kavrel::tts::cosy;
using Script = struct ::talker_stub;

constexpr std::uint32_t kFramesPerSecond = 13;
constexpr std::size_t kSamplesPerSecond = 24000;

struct Loaded {
  std::unique_ptr<cosy::TalkerRuntime> runtime;
  std::unique_ptr<cosy::QwenTalker> talker;
};

Script* script(const char* library) {
  const std::filesystem::path file = std::filesystem::path{KAVREL_TALKER_STUB} / library;
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) std::abort();
  auto fn = reinterpret_cast<Script* (*)()>(::dlsym(handle, "talker_stub"));
  ::dlclose(handle);
  if (fn == nullptr) std::abort();
  return fn();
}

Loaded& loaded() {
  static Loaded made = [] {
    Loaded out;
    auto runtime = cosy::TalkerRuntime::open(KAVREL_TALKER_STUB, {{KAVREL_TALKER_STUB}, {}});
    if (!runtime) std::abort();
    out.runtime = std::make_unique<cosy::TalkerRuntime>(std::move(*runtime));
    Script* mtmd = script("libmtmd.so");
    mtmd->info_type = 1;
    mtmd->info_rate = 24000;
    mtmd->prompt_batches = 1;
    mtmd->done_at = 0;
    mtmd->output_bytes = kSamplesPerSecond * sizeof(float);
    // Any existing files stand for the model and the projector: the stand-ins never read them.
    auto talker = cosy::QwenTalker::load(*out.runtime, KAVREL_TALKER_STUB "/libllama.so",
                                         KAVREL_TALKER_STUB "/libmtmd.so", 2048, 0, false,
                                         cosy::VoiceSampling{50, 1.0F, 0.9F, 7});
    if (!talker) std::abort();
    out.talker = std::make_unique<cosy::QwenTalker>(std::move(*talker));
    return out;
  }();
  return made;
}

void BM_TalkerOverheadPerSecond(benchmark::State& state) {
  cosy::QwenTalker& talker = *loaded().talker;
  const cosy::TalkerText text{"a sentence of about one second", "en", cosy::VoiceSampling{50, 1.0F, 0.9F, 7},
                              kFramesPerSecond, std::nullopt};
  std::size_t delivered = 0;
  const cosy::AudioDelivery deliver = [&](std::span<const float> pcm) { delivered += pcm.size(); };
  for (auto _ : state) {
    auto out = talker.generate(text, deliver);
    if (!out || out->samples.size() != kSamplesPerSecond) {
      state.SkipWithError("generation failed");
      return;
    }
    benchmark::DoNotOptimize(out->samples.data());
  }
  state.counters["paced_ms"] = static_cast<double>(talker.last_paced_ms());
  state.counters["delivered"] = static_cast<double>(delivered) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TalkerOverheadPerSecond)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
