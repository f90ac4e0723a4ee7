// The text run's overhead: speak_text of three sentences on the synthetic
// acoustic models of tests/support/models/cosy_acoustic_models.py, with a
// language model that answers each sentence at once (25 speech tokens, one
// second of audio). What the run costs beyond the acoustic stage's own
// front, flow and vocoder times, per synthesized second, and from text in to
// the first delivered chunk (goal: under 20 ms); and the speed change of one
// synthesized second.
//
//   build/bench/tts_run/bench_tts_run

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/tts/cosy/cosy_run.h"
#include "engine/tts/synthesis/tempo.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace {

namespace cosy = kavrel::tts::cosy;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTokensPerSentence = 25;  // 50 frames: one second

const fs::path& model_folder() {
  static const std::unique_ptr<kavrel::testing::TempDir> dir = [] {
    kavrel::test::use_bundled_onnxruntime();
    auto made = kavrel::testing::TempDir::create("kavrel-bench-cosy-run-");
    if (!made) std::abort();
    auto owned = std::make_unique<kavrel::testing::TempDir>(std::move(*made));
    const std::string generate = "/usr/bin/python3 '" KAVREL_SOURCE_DIR "/tests/support/models/cosy_acoustic_models.py' '" +
                                 owned->path().string() + "'";
    if (std::system(generate.c_str()) != 0) std::abort();
    return owned;
  }();
  return dir->path();
}

// A language model of no cost: each sentence is answered with the same tokens.
class InstantLm : public cosy::VoiceLm {
 public:
  std::size_t text_token_count(std::string_view text) override { return 1 + text.size() / 4; }
  std::expected<cosy::LmOutput, cosy::LmError> generate(std::string_view text, cosy::ChaChaRng&,
                                                        const cosy::TokenSink&) override {
    cosy::LmOutput out;
    for (std::size_t i = 0; i < kTokensPerSentence; ++i) out.tokens.push_back(static_cast<std::uint32_t>(i * 97 % 6561));
    out.token_count = out.tokens.size();
    out.text_tokens = text_token_count(text);
    return out;
  }
  void warm_up() override {}
  std::expected<void, cosy::LmError> set_prompt(const std::optional<cosy::VoicePrompt>&) override { return {}; }
};

class BenchEngine : public cosy::CosyRunParts {
 public:
  BenchEngine() {
    auto opened = cosy::acoustic::open_with({model_folder() / "flow_front.onnx", model_folder() / "flow_estimator.onnx",
                                             model_folder() / "hift.onnx", std::nullopt},
                                            cosy::ExecutionChoice::Cpu);
    if (!opened) std::abort();
    sessions_ = std::move(*opened);
    voice_.embedding.assign(cosy::acoustic::kEmbeddingSize, 0.05F);
    for (std::int32_t i = 0; i < 150; ++i) voice_.prompt_tokens.push_back(i);
    voice_.prompt_features.assign(300 * cosy::acoustic::kMelBands, 0.1F);
  }
  std::expected<cosy::SpeakerConditioning, cosy::CosyError> load_voice(const fs::path&) override { return voice_; }
  fs::path preset_recording(std::string_view) override { return "serena.wav"; }
  std::expected<cosy::VoiceLm*, cosy::CosyError> ensure_lm() override { return &lm_; }
  cosy::AcousticSessions& acoustic_sessions() override { return sessions_; }
  cosy::ChaChaRng& rng() override { return rng_; }

 private:
  cosy::AcousticSessions sessions_;
  cosy::SpeakerConditioning voice_;
  InstantLm lm_;
  cosy::ChaChaRng rng_ = cosy::ChaChaRng::from_u64(1);
};

void BM_RunOverhead(benchmark::State& state) {
  BenchEngine engine;
  const std::string text = "The first sentence is here. A second one follows it. And the third ends the text.";
  double overhead_per_second = 0;
  double first_chunk_overhead = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    double first_chunk_ms = -1;
    auto report = cosy::speak_text(engine, text, "en", cosy::VoiceSampling{.seed = 3}, fs::path("voice.wav"),
                                   [&](std::span<const float>) {
                                     if (first_chunk_ms < 0) {
                                       first_chunk_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                                     }
                                   });
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!report || report->counters.pieces == 0) {
      state.SkipWithError("the run failed");
      return;
    }
    const double seconds = static_cast<double>(report->sample_count) / 24000.0;
    const double model = static_cast<double>(report->stats.lm_ms + report->stats.flow_ms + report->stats.vocoder_ms);
    overhead_per_second += (wall - model) / seconds;
    // The first piece's share of the model time: the pieces are equal.
    first_chunk_overhead += first_chunk_ms - model / report->counters.pieces;
    state.SetIterationTime(wall / 1000.0);
  }
  using C = benchmark::Counter;
  state.counters["overhead_ms_per_audio_s"] = C(overhead_per_second, C::kAvgIterations);
  state.counters["first_chunk_overhead_ms"] = C(first_chunk_overhead, C::kAvgIterations);
}
BENCHMARK(BM_RunOverhead)->UseManualTime()->Unit(benchmark::kMillisecond);

// One synthesized second changed in speed (speech 25 % faster), streamed in 80 ms buffers.
void BM_SpeedChangePerSecond(benchmark::State& state) {
  std::vector<float> second(24000);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(i)));
  for (auto _ : state) {
    cosy::tempo::Stretcher stretcher(1.25F);
    std::size_t out = 0;
    for (std::size_t i = 0; i < second.size(); i += 1920) {
      out += stretcher.push(std::span(second).subspan(i, std::min<std::size_t>(1920, second.size() - i))).size();
    }
    out += stretcher.finish().size();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SpeedChangePerSecond)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
