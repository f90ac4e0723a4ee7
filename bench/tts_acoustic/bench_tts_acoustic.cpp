// The acoustic stage's overhead per synthesized second: acoustic::run of one
// sentence (a 6 s prompt, the longest enrolment keeps, and 4 s of new speech)
// on the synthetic models of tests/support/models/cosy_acoustic_models.py,
// whose bodies cost next to nothing, less the pacer's sleeps and less the same
// model runs made directly (BM_ModelRunsOnly). What is left is the stage's own
// work: the noise draws, the guided inputs, the Euler updates and the padding.
//
//   build/bench/tts_acoustic/bench_tts_acoustic
//
// Goal: the overhead of a synthesized second a small part of its 20 ms share of
// the first-audio budget (the vocoder's noise, 4320 draws a frame, dominates:
// its log and cosine per value more than the generator's words).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/tts/cosy/acoustic.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace {

namespace cosy = kavrel::tts::cosy;
namespace fs = std::filesystem;

constexpr std::size_t kPromptTokens = 150;
constexpr std::size_t kNewTokens = 100;  // 200 frames: 4 s at 50 frames a second

const fs::path& models() {
  static const std::unique_ptr<kavrel::testing::TempDir> dir = [] {
    kavrel::test::use_bundled_onnxruntime();
    auto made = kavrel::testing::TempDir::create("kavrel-bench-cosy-");
    if (!made) std::abort();
    auto owned = std::make_unique<kavrel::testing::TempDir>(std::move(*made));
    const std::string command = "/usr/bin/python3 '" KAVREL_SOURCE_DIR
                                "/tests/support/models/cosy_acoustic_models.py' '" +
                                owned->path().string() + "'";
    if (std::system(command.c_str()) != 0) std::abort();
    return owned;
  }();
  return dir->path();
}

cosy::AcousticSessions& sessions() {
  static cosy::AcousticSessions opened = [] {
    auto s = cosy::acoustic::open_with({models() / "flow_front.onnx", models() / "flow_estimator.onnx",
                                        models() / "hift.onnx", std::nullopt},
                                       cosy::ExecutionChoice::Cpu);
    if (!s) std::abort();
    return std::move(*s);
  }();
  return opened;
}

cosy::SpeakerConditioning speaker() {
  cosy::SpeakerConditioning s;
  s.embedding.assign(192, 0.1F);
  for (std::size_t i = 0; i < kPromptTokens; ++i) s.prompt_tokens.push_back(static_cast<std::int32_t>(i));
  s.prompt_features.assign(2 * kPromptTokens * 80, -4.0F);
  return s;
}

void BM_AcousticRun(benchmark::State& state) {
  auto& s = sessions();
  const cosy::SpeakerConditioning who = speaker();
  const std::vector<std::int32_t> tokens(kNewTokens, 42);
  auto rng = cosy::ChaChaRng::from_u64(1);
  double seconds = 0;
  double front = 0;
  double flow = 0;
  double vocoder = 0;
  double paced = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = cosy::acoustic::run(s, tokens, who, rng);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      return;
    }
    state.SetIterationTime(wall - out->paced_ms / 1000.0);  // the pacer's sleeps are not work
    seconds += static_cast<double>(out->samples.size()) / 24000.0;
    front += out->front_ms;
    flow += out->flow_ms;
    vocoder += out->vocoder_ms;
    paced += out->paced_ms;
  }
  using C = benchmark::Counter;
  state.counters["audio_s"] = C(seconds, C::kAvgIterations);
  // The stage's own times (flow includes the pacer's sleeps between steps).
  state.counters["front_ms"] = C(front, C::kAvgIterations);
  state.counters["flow_ms"] = C(flow, C::kAvgIterations);
  state.counters["vocoder_ms"] = C(vocoder, C::kAvgIterations);
  state.counters["paced_ms"] = C(paced, C::kAvgIterations);
}
BENCHMARK(BM_AcousticRun)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same model runs (front, ten estimator steps at the static 768 frames, the
// vocoder at 468 frames) with ready inputs.
void BM_ModelRunsOnly(benchmark::State& state) {
  auto& s = sessions();
  const std::int64_t n = kPromptTokens + kNewTokens;
  std::vector<std::int32_t> tokens(static_cast<std::size_t>(n), 42);
  std::vector<std::int32_t> len{static_cast<std::int32_t>(n)};
  std::vector<float> embedding(192, 0.1F);
  std::vector<float> feats(2 * kPromptTokens * 80, -4.0F);
  const std::array<std::int64_t, 2> tokens_shape{1, n};
  const std::array<std::int64_t, 1> one{1};
  const std::array<std::int64_t, 2> emb_shape{1, 192};
  const std::array<std::int64_t, 3> feat_shape{1, static_cast<std::int64_t>(2 * kPromptTokens), 80};
  using kavrel::inference::TensorRef;
  const std::array<kavrel::inference::NamedTensor, 4> front{{
      {"tokens", TensorRef::of(std::span<std::int32_t>(tokens), tokens_shape)},
      {"token_len", TensorRef::of(std::span<std::int32_t>(len), one)},
      {"embedding", TensorRef::of(embedding, emb_shape)},
      {"prompt_feat", TensorRef::of(feats, feat_shape)},
  }};
  const std::size_t grid = 2 * 80 * 768;
  std::vector<float> x(grid, 0.5F), mask(2 * 768, 1.0F), mu(grid, 0.1F), t(2, 0.3F), spks(160, 0.1F), cond(grid, 0.2F);
  const std::array<std::int64_t, 3> grid_shape{2, 80, 768};
  const std::array<std::int64_t, 3> mask_shape{2, 1, 768};
  const std::array<std::int64_t, 1> t_shape{2};
  const std::array<std::int64_t, 2> spks_shape{2, 80};
  const std::array<kavrel::inference::NamedTensor, 6> step{{
      {"x", TensorRef::of(x, grid_shape)},
      {"mask", TensorRef::of(mask, mask_shape)},
      {"mu", TensorRef::of(mu, grid_shape)},
      {"t", TensorRef::of(t, t_shape)},
      {"spks", TensorRef::of(spks, spks_shape)},
      {"cond", TensorRef::of(cond, grid_shape)},
  }};
  std::vector<float> mel(80 * 468, -5.0F), noise(468 * 4320, 0.01F);
  const std::array<std::int64_t, 3> mel_shape{1, 80, 468};
  const std::array<std::int64_t, 3> noise_shape{1, 468 * 480, 9};
  const std::array<kavrel::inference::NamedTensor, 2> vocoder{{
      {"mel", TensorRef::of(mel, mel_shape)},
      {"noise", TensorRef::of(noise, noise_shape)},
  }};
  const std::array<const char*, 3> front_out{"mu", "spks", "cond"};
  const std::array<const char*, 1> velocity{"velocity"};
  const std::array<const char*, 1> audio{"audio"};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s.front->run(front, front_out));
    for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(s.estimator->run(step, velocity));
    benchmark::DoNotOptimize(s.vocoder->run(vocoder, audio));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_ModelRunsOnly)->UseManualTime()->Unit(benchmark::kMillisecond);

// The vocoder's noise alone: 468 frames x 4320 standard normal draws, as the
// stage fills it (in parts on up to four threads: wall time), and one by one
// on one thread.
void BM_VocoderNoise(benchmark::State& state) {
  auto rng = cosy::ChaChaRng::from_u64(3);
  std::vector<float> noise(468 * 4320);
  for (auto _ : state) {
    cosy::acoustic::fill_standard_normal(noise, rng);
    benchmark::DoNotOptimize(noise.data());
  }
}
BENCHMARK(BM_VocoderNoise)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VocoderNoiseOneThread(benchmark::State& state) {
  auto rng = cosy::ChaChaRng::from_u64(3);
  std::vector<float> noise(468 * 4320);
  for (auto _ : state) {
    for (float& v : noise) v = cosy::acoustic::standard_normal(rng);
    benchmark::DoNotOptimize(noise.data());
  }
}
BENCHMARK(BM_VocoderNoiseOneThread)->Unit(benchmark::kMillisecond);

// The generator's share of it: the 2 x 468 x 4320 words alone.
void BM_VocoderNoiseWords(benchmark::State& state) {
  auto rng = cosy::ChaChaRng::from_u64(3);
  for (auto _ : state) {
    std::uint32_t acc = 0;
    for (std::size_t i = 0; i < 2 * 468 * 4320; ++i) acc ^= rng.next_u32();
    benchmark::DoNotOptimize(acc);
  }
}
BENCHMARK(BM_VocoderNoiseWords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
