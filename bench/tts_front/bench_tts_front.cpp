// The synthesis engine's own work outside its models: one speech-token draw from 6,564 logits
// (with and without the repetition redraw), the three enrolment features of a 30 s recording
// (the longest enrolment takes), and the text front end on a paragraph and on 100k characters.
//
//   build/bench/tts_front/bench_tts_front
//
// Goals: a token draw well under 1 % of a decode step (tens of microseconds); the text front end
// of a paragraph a small part of the 20 ms budget from text in to the first audio chunk.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/tts/voiceprint/features.h"
#include "engine/tts/cosy/text_prepare.h"
#include "engine/tts/cosy/token_sampler.h"

namespace {

namespace cosy = kavrel::tts::cosy;

std::vector<float> logits() {
  std::mt19937 gen(1);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  std::vector<float> v(6564);
  for (auto& x : v) x = normal(gen);
  return v;
}

void BM_SampleToken(benchmark::State& state) {
  const auto values = logits();
  std::vector<std::uint32_t> accepted(20, 1);
  if (state.range(0) != 0) {
    // The likeliest token in the window: every draw is redrawn.
    accepted.back() = static_cast<std::uint32_t>(std::max_element(values.begin(), values.end()) - values.begin());
  }
  auto rng = cosy::ChaChaRng::from_u64(7);
  for (auto _ : state) benchmark::DoNotOptimize(cosy::sample_token(values, accepted, false, rng));
}
BENCHMARK(BM_SampleToken)->Arg(0)->Arg(1)->ArgNames({"redraw"});

std::vector<float> recording(std::size_t rate) {
  std::vector<float> x(30 * rate);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  return x;
}

cosy::features::FilterBank bank(std::size_t rows, std::size_t columns) {
  return {rows, columns, std::vector<float>(rows * columns, 0.01f)};
}

void BM_SpeakerFbank30s(benchmark::State& state) {
  const auto x = recording(16000);
  for (auto _ : state) benchmark::DoNotOptimize(cosy::features::speaker_fbank(x));
}
BENCHMARK(BM_SpeakerFbank30s)->Unit(benchmark::kMillisecond);

void BM_TokenizerLogMel30s(benchmark::State& state) {
  const auto x = recording(16000);
  const auto whisper = bank(128, 201);
  for (auto _ : state) benchmark::DoNotOptimize(cosy::features::tokenizer_log_mel(x, whisper));
}
BENCHMARK(BM_TokenizerLogMel30s)->Unit(benchmark::kMillisecond);

void BM_PromptMel30s(benchmark::State& state) {
  const auto x = recording(24000);
  const auto matcha = bank(80, 961);
  for (auto _ : state) benchmark::DoNotOptimize(cosy::features::prompt_mel(x, matcha));
}
BENCHMARK(BM_PromptMel30s)->Unit(benchmark::kMillisecond);

std::size_t words(std::string_view s) {
  std::size_t n = 0;
  bool in = false;
  for (const char c : s) {
    if (c != ' ' && !in) ++n;
    in = c != ' ';
  }
  return n;
}

void BM_PrepareSentences(benchmark::State& state) {
  const bool chinese = state.range(1) != 0;
  const std::string unit = chinese ? "今天的比赛在3点开始，我们一共有12个人参加。"
                                   : "The match starts at 3 today, and 12 of us are playing. ";
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += unit;
  for (auto _ : state) benchmark::DoNotOptimize(cosy::text::prepare_sentences(text, words));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_PrepareSentences)
    ->Args({300, 0})
    ->Args({300, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->ArgNames({"bytes", "chinese"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
