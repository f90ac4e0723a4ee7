// The recognition front's gain work: the automatic gain with its peak limiter
// per 32 ms tick (512 samples at 16 kHz), and the preparation of an utterance
// before a decode (DC removal, gate, pre-emphasis, limited normalisation).
// Goals: the gain stage within a tenth of a pipeline step's 0.1 ms per tick
// and stream while it limits; a 30 s utterance prepared in under 20 ms, a
// small share of any decode of it.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/asr/engine/stream_pipeline.h"
#include "engine/asr/text/audio_preprocess.h"

namespace {

using kavrel::asr::engine::GainControl;
using kavrel::asr::processing::AudioPreprocessSettings;
using kavrel::asr::processing::preprocess_audio;
using kavrel::asr::stream::PipelineProfile;

// A quiet voice-like tone with a loud burst in every fourth tick.
std::vector<float> speech_like(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = 0.02F * std::sin(static_cast<float>(i) * 0.09F) * (1.0F + 0.5F * std::sin(static_cast<float>(i) * 0.002F));
    if (i % 2048 >= 300 && i % 2048 < 324) out[i] = (i % 2 == 0 ? 0.9F : -0.9F);
  }
  return out;
}

// The gain is raised to its maximum by the quiet tone and held down by the limiter at each burst.
void BM_GainControlTick(benchmark::State& state) {
  const auto audio = speech_like(512 * 64);
  GainControl gain(PipelineProfile::mic());
  std::vector<float> chunk(512);
  std::size_t at = 0;
  for (auto _ : state) {
    chunk.assign(audio.begin() + static_cast<std::ptrdiff_t>(at), audio.begin() + static_cast<std::ptrdiff_t>(at + 512));
    gain.apply(chunk, 0.001F);
    benchmark::DoNotOptimize(chunk.data());
    at = (at + 512) % audio.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_GainControlTick);

// Seconds of utterance (the argument) prepared as the decode stage prepares a gaming stream's.
void BM_PrepareUtterance(benchmark::State& state) {
  const auto audio = speech_like(static_cast<std::size_t>(state.range(0)) * 16000);
  const PipelineProfile profile = PipelineProfile::gaming();
  AudioPreprocessSettings prep;
  prep.pre_emphasis = profile.pre_emphasis;
  prep.gate_rms = 2.0e-5F;
  prep.remove_dc = true;
  prep.normalize_rms = profile.normalize_rms;
  prep.apply_pre_emphasis = profile.apply_pre_emphasis;
  prep.apply_gate = true;
  for (auto _ : state) benchmark::DoNotOptimize(preprocess_audio(audio, prep));
}
BENCHMARK(BM_PrepareUtterance)->Arg(3)->Arg(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
