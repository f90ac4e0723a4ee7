// The on-device translator on the real converted t5-small
// (${KAVREL_DEPS_DIR}/real-models/t5-small, linked by scripts/bootstrap), by
// intra-op thread count (1, 2), side by side:
//   BM_Engine/T    translate() of each of four English sentences into German
//                  (tokenize, encoder, first decoder step, decoder with past per
//                  further token, detokenize, statistics): generated tokens/s;
//   BM_OrtPlain/T  the same greedy decoding with the cache straight on the ONNX
//                  Runtime C++ API: sessions of the same three files with the same
//                  options, the same token ids (tokenized once, before the loop),
//                  the runtime's own output values fed back as the next inputs.
// Both count the tokens before the end token; the engine's share of a
// translation is 1 - Engine/OrtPlain in tokens/s. Before timing, the engine's
// translations of the four sentences are checked against the ones it gave
// when these figures were first taken: a change of the path that changed a
// translation fails the benchmark instead of reporting a speed.
// Run pinned, e.g. taskset -c 4,5 build/bench/mt/bench_t5.
// On a shared machine the times swing more than the share; the instruction counts
// of an instruction profile do not. The engine's own part of translate() is what
// it runs outside the runtime's Run():
//   valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect='kavrel::mt::EncoderDecoderTranslator::translate(kavrel::mt*'
//     build/bench/mt/bench_t5 --benchmark_filter='BM_Engine/threads:1' --benchmark_min_time=0.01
// (total minus the inclusive count of OrtApis::Run), and the plain loop's own part
// the same with --toggle-collect='*PlainRuns::translate*' --benchmark_filter='BM_OrtPlain/threads:1'.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/runtime.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/mt/inference/encoder_decoder.h"
#include "bench/mt/plain_loop.h"

namespace {

namespace fs = std::filesystem;
using kavrel::mt::EncoderDecoderTranslator;
namespace encdec = kavrel::mt::encdec;

const char* const kTexts[] = {
    "The house is wonderful.",
    "Where is the train station?",
    "I like to play games with my friends.",
    "Thank you very much for your help.",
};
constexpr std::uint64_t kMaxTokens = 64;
// What the engine translated kTexts into (greedy decoding on the converted t5-small).
const char* const kExpected[] = {
    "Das Haus ist wunderbar.",
    "Wo ist der Bahnhof?",
    "Ich mag Spiele mit meinen Freunden spielen.",
    "Vielen Dank für Ihre Hilfe.",
};

fs::path model_dir() { return fs::path{KAVREL_DEPS_DIR} / "real-models" / "t5-small"; }

struct Setup {
  std::unique_ptr<kavrel::runtime::Runtime> rt;
  std::string error;
  std::map<unsigned, std::unique_ptr<EncoderDecoderTranslator>> translators;  // by thread count

  Setup() {
    std::error_code ec;
    if (!fs::exists(model_dir() / "decoder_with_past_model.onnx", ec)) {
      error = fmt::format("the converted t5-small is missing at {}: run scripts/bootstrap", model_dir().string());
      return;
    }
    auto ort = kavrel::inference::init_onnxruntime_from(KAVREL_SHERPA_DIR "/libonnxruntime.so");
    if (!ort) {
      error = ort.error().message;
      return;
    }
    rt = kavrel::runtime::Runtime::create().value();
  }

  // Loaded on first use; one thread count's sessions at a time stay in memory.
  const EncoderDecoderTranslator* translator(unsigned threads) {
    if (auto it = translators.find(threads); it != translators.end()) return it->second.get();
    translators.clear();
    auto t = std::make_unique<EncoderDecoderTranslator>();
    t->model_dir = model_dir();
    t->num_threads = threads;
    t->max_decode_length = kMaxTokens;
    auto loaded = rt->block_on(encdec::load(*t));
    if (!loaded || !loaded->has_value()) {
      error = loaded && !loaded->has_value() ? loaded->error().text() : "load did not finish";
      return nullptr;
    }
    const EncoderDecoderTranslator* kept = translators.emplace(threads, std::move(t)).first->second.get();
    if (!outputs_unchanged(*kept)) return nullptr;
    return kept;
  }

  // The translations of kTexts are those in kExpected; `error` names the first that is not.
  bool outputs_unchanged(const EncoderDecoderTranslator& t) {
    for (std::size_t i = 0; i < std::size(kTexts); ++i) {
      auto done = rt->block_on_here(t.translate(kTexts[i], "en", "de"));
      if (!done || !*done) {
        error = fmt::format("translating \"{}\" failed", kTexts[i]);
        return false;
      }
      if ((*done)->translation != kExpected[i]) {
        error = fmt::format("\"{}\" now translates to \"{}\", was \"{}\"", kTexts[i], (*done)->translation,
                            kExpected[i]);
        return false;
      }
    }
    return true;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_Engine(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const auto threads = static_cast<unsigned>(state.range(0));
  const EncoderDecoderTranslator* t = s.translator(threads);
  if (!t) return state.SkipWithError(s.error.c_str());
  std::uint64_t tokens = 0;
  for (auto _ : state) {
    for (const char* text : kTexts) {
      // On the calling thread, as the plain loop runs.
      auto done = s.rt->block_on_here(t->translate(text, "en", "de"));
      if (!done) return state.SkipWithError("the translation did not finish");
      if (!*done) return state.SkipWithError(done->error().text().c_str());
      tokens += (*done)->output_tokens;
    }
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}

// The greedy decoding of one text straight on the runtime, the cache fed back as the runtime's
// own output values.
struct PlainRuns {
  Ort::Session& encoder;
  Ort::Session& decoder;
  Ort::Session& past;
  std::size_t layers;
  std::int64_t eos;
  std::int64_t decoder_start;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  kavrel::bench_mt::PlainNames names;

  PlainRuns(Ort::Session& e, Ort::Session& d, Ort::Session& p, std::size_t cache_layers, std::int64_t end_token,
            std::int64_t start_token)
      : encoder(e), decoder(d), past(p), layers(cache_layers), eos(end_token), decoder_start(start_token),
        names(cache_layers) {}

  // The tokens generated for `ids`. Kept out of line so that an instruction profile
  // (valgrind --tool=callgrind --toggle-collect='*PlainRuns::translate*') counts it alone.
  [[gnu::noinline]] std::uint64_t translate(std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> mask(ids.size(), 1);
    const std::int64_t shape[] = {1, static_cast<std::int64_t>(ids.size())};
    std::vector<Ort::Value> cache;
    std::int64_t token =
        kavrel::bench_mt::plain_start(encoder, decoder, names, memory, ids, mask, shape, decoder_start, cache);
    std::uint64_t produced = 0;
    while (token != eos && produced < kMaxTokens) {
      ++produced;
      token = kavrel::bench_mt::plain_step(past, names, layers, memory, mask, shape, token, cache);
    }
    return produced;
  }
};

void BM_OrtPlain(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const auto threads = static_cast<unsigned>(state.range(0));
  const EncoderDecoderTranslator* t = s.translator(threads);
  if (!t) return state.SkipWithError(s.error.c_str());
  auto slot = t->engine->read_blocking();
  const auto& engine = **slot;
  const std::size_t layers = engine.spec.cache_layers;
  const std::int64_t eos = engine.spec.eos_token;

  std::vector<std::vector<std::int64_t>> inputs;
  for (const char* text : kTexts) {
    auto framed = encdec::model_input(engine, text, "en", "de");
    auto enc = engine.tokenizer.encode_with_special_tokens(*framed);
    if (!enc) return state.SkipWithError(enc.error().c_str());
    inputs.push_back(std::move(enc->ids));
  }

  auto env = kavrel::inference::shared_onnxruntime_env();
  if (!env) return state.SkipWithError("no ONNX Runtime environment");
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  options.SetIntraOpNumThreads(static_cast<int>(threads));
  options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");  // as the engine's sessions
  const fs::path dir = model_dir();
  Ort::Session encoder(**env, (dir / "encoder_model.onnx").c_str(), options);
  Ort::Session decoder(**env, (dir / "decoder_model.onnx").c_str(), options);
  Ort::Session past(**env, (dir / "decoder_with_past_model.onnx").c_str(), options);
  PlainRuns runs{encoder, decoder, past, layers, eos, engine.spec.decoder_start_token};
  std::uint64_t tokens = 0;
  for (auto _ : state) {
    for (auto& ids : inputs) tokens += runs.translate(ids);
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}
// Side by side: both at one thread, then both at two.
BENCHMARK(BM_Engine)->Arg(1)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrtPlain)->Arg(1)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Engine)->Arg(2)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrtPlain)->Arg(2)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
