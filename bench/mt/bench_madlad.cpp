// The on-device translator on the synthetic models (made at start-up, as the
// tests make them):
//   BM_BatchTexts/B      B texts through one encoder run and one batched decoding
//                        (tokenize, encode_batch, decode_batch, detokenize): texts/s;
//   BM_TranslateBatch/B  the same B texts through translate_batch() (engine lock,
//                        the same runs, statistics): texts/s;
//   BM_SingleTexts/B     the same B texts one translate() each (cache path): texts/s;
//   BM_Translate         one translate() of a 16-token text;
//   BM_OrtOnly           the same runs straight on ONNX Runtime (sessions of the same
//                        files and options; outputs fed back as the runtime's own
//                        values, nothing copied): the runtime's own share.
// The engine's share of one translation is (Translate - OrtOnly) / OrtOnly.
// Before timing, the single-text and the batch translations of the texts are
// checked against the ones the engine gave when these figures were first
// taken: a change of the path that changed an output fails every benchmark
// instead of reporting a speed.
// Run pinned, e.g. taskset -c 5 build/bench/mt/bench_madlad.
// On a shared machine the times swing more than the share; the instruction counts
// of an instruction profile do not. The engine's own part of translate() is what
// it runs outside the runtime's Run():
//   valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect='kavrel::mt::EncoderDecoderTranslator::translate(kavrel::mt*'
//     build/bench/mt/bench_madlad --benchmark_filter='BM_Translate/' --benchmark_min_time=0.01
// (total minus the inclusive count of OrtApis::Run), and the plain loop's own part
// the same with --toggle-collect='*PlainRuns::translate*' --benchmark_filter='BM_OrtOnly'.
#include <benchmark/benchmark.h>

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "core/runtime/runtime.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/mt/inference/encoder_decoder.h"
#include "bench/mt/plain_loop.h"
#include "tests/support/models/madlad400_fixture.h"

namespace {

namespace fs = std::filesystem;
using kavrel::mt::EncoderDecoderTranslator;
namespace encdec = kavrel::mt::encdec;

const char* const kTexts[] = {
    "hello world this is a small test", "the team won the last round of the match",
    "where is the nearest shop and the station", "thank you very much for your help",
    "players talk in the game chat while the match goes on", "good morning how are you today",
    "we will wait here until the others arrive", "please translate this sentence into another language",
};

// translate() of each of kTexts, then translate_batch() of all eight (the synthetic
// model's greedy outputs).
const char* const kExpectedSingle[] = {
    "hello world this is a small test", "the team won the last round of the match",
    "where is the nearest shop and the station", "thank you very much for your help",
    "players talk in the game chat while the match goes on", "good morning how are you today",
    "we will wait here until the others arrive", "please translate this sentence into another language",
};
const char* const kExpectedBatch[] = {
    "hello world this is a small test", "the team won the last round of the match",
    "where is the nearest shop and the station", "thank you very much for your help",
    "players talk in the game chat while the match goes on", "good morning how are you today",
    "we will wait here until the others arrive", "please translate this sentence into another language",
};

struct Setup {
  fs::path dir;
  std::unique_ptr<kavrel::runtime::Runtime> rt;
  EncoderDecoderTranslator translator;
  std::string error;

  Setup() {
    auto ort = kavrel::inference::init_onnxruntime_from(std::string{KAVREL_SHERPA_DIR} + "/libonnxruntime.so");
    if (!ort) {
      error = ort.error().message;
      return;
    }
    dir = fs::temp_directory_path() / ("kavrel-bench-madlad-" + std::to_string(::getpid()));
    // 32-bit floats with a decoder with past: the INT4 file names.
    kavrel::test::make_madlad_folder(dir / "past", {"int4", false, false, true});
    rt = kavrel::runtime::Runtime::create().value();
    translator.model_dir = dir / "past";
    translator.max_decode_length = 128;
    auto loaded = rt->block_on(encdec::load(translator));
    if (!loaded || !loaded->has_value()) {
      error = "load failed";
      return;
    }
    outputs_unchanged();
  }

  // The outputs are those in kExpectedSingle and kExpectedBatch; `error` names the first that is not.
  void outputs_unchanged() {
    const auto differs = [&](const char* how, std::size_t i, const std::string& now, const char* was) {
      error = std::string(how) + " output " + std::to_string(i) + " is now \"" + now + "\", was \"" + was + "\"";
    };
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < std::size(kTexts); ++i) {
      texts.emplace_back(kTexts[i]);
      auto one = rt->block_on_here(translator.translate(kTexts[i], "en", "de"));
      if (!one || !*one) return void(error = "a single translation failed");
      if ((*one)->translation != kExpectedSingle[i]) {
        return differs("single", i, (*one)->translation, kExpectedSingle[i]);
      }
    }
    auto batch = rt->block_on_here(translator.translate_batch(texts, "en", "de"));
    if (!batch || !*batch || (*batch)->size() != texts.size()) return void(error = "the batch translation failed");
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if ((**batch)[i].translation != kExpectedBatch[i]) {
        return differs("batch", i, (**batch)[i].translation, kExpectedBatch[i]);
      }
    }
  }
  ~Setup() { fs::remove_all(dir); }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_BatchTexts(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const auto batch = static_cast<std::size_t>(state.range(0));
  auto slot = s.translator.engine->read_blocking();
  const auto& engine = **slot;
  for (auto _ : state) {
    std::vector<std::vector<std::int64_t>> ids, masks;
    for (std::size_t i = 0; i < batch; ++i) {
      auto enc = engine.tokenizer.encode_with_special_tokens(encdec::build_input(kTexts[i % 8], "de"));
      ids.push_back(std::move(enc->ids));
      masks.push_back(std::move(enc->attention_mask));
    }
    auto hidden = encdec::encode_batch(engine, ids, masks);
    auto out = encdec::decode_batch(s.translator.max_decode_length, engine, *hidden, masks);
    for (const auto& tokens : *out) benchmark::DoNotOptimize(engine.tokenizer.decode(tokens, true));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.counters["texts/s"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BatchTexts)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TranslateBatch(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const auto batch = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < batch; ++i) texts.emplace_back(kTexts[i % 8]);
  for (auto _ : state) benchmark::DoNotOptimize(s.rt->block_on_here(s.translator.translate_batch(texts, "en", "de")));
  state.counters["texts/s"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TranslateBatch)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SingleTexts(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const auto batch = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch; ++i) {
      benchmark::DoNotOptimize(s.rt->block_on(s.translator.translate(kTexts[i % 8], "en", "de")));
    }
  }
  state.counters["texts/s"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SingleTexts)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One text, 16 tokens plus the end token.
const char* const kOneText = "players talk in the game chat while the match goes on";

void BM_Translate(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  // On the calling thread, as the runtime's OrtOnly loop runs.
  for (auto _ : state) benchmark::DoNotOptimize(s.rt->block_on_here(s.translator.translate(kOneText, "en", "de")));
}
BENCHMARK(BM_Translate)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The runs of one cached translation, straight on the runtime: encoder, first
// decoder step, then the decoder with past once per further token.
struct PlainRuns {
  Ort::Session& encoder;
  Ort::Session& decoder;
  Ort::Session& past;
  std::vector<std::int64_t> ids, mask, shape;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  kavrel::bench_mt::PlainNames names;

  PlainRuns(Ort::Session& e, Ort::Session& d, Ort::Session& p, std::vector<std::int64_t> token_ids,
            std::vector<std::int64_t> token_mask)
      : encoder(e), decoder(d), past(p), ids(std::move(token_ids)), mask(std::move(token_mask)),
        shape{1, static_cast<std::int64_t>(ids.size())}, names(32) {}

  // One translation; the number of runs. Kept out of line so that an instruction profile
  // (valgrind --tool=callgrind --toggle-collect='*PlainRuns::translate*') counts it alone.
  [[gnu::noinline]] std::int64_t translate() {
    std::vector<Ort::Value> cache;
    std::int64_t t = kavrel::bench_mt::plain_start(encoder, decoder, names, memory, ids, mask, shape.data(),
                                                   encdec::DECODER_START_TOKEN, cache);
    std::int64_t produced = 1;
    while (t != encdec::EOS_TOKEN && produced < 128) {
      t = kavrel::bench_mt::plain_step(past, names, 32, memory, mask, shape.data(), t, cache);
      ++produced;
    }
    return produced + 1;
  }
};

void BM_OrtOnly(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  auto env = kavrel::inference::shared_onnxruntime_env();
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  options.SetIntraOpNumThreads(1);
  options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");  // as the engine's sessions
  const fs::path dir = s.dir / "past";
  Ort::Session encoder(**env, (dir / "encoder_model_int4.onnx").c_str(), options);
  Ort::Session decoder(**env, (dir / "decoder_model_int4.onnx").c_str(), options);
  Ort::Session past(**env, (dir / "decoder_with_past_model_int4.onnx").c_str(), options);
  auto slot = s.translator.engine->read_blocking();
  auto enc = (*slot)->tokenizer.encode_with_special_tokens(encdec::build_input(kOneText, "de"));
  PlainRuns runs(encoder, decoder, past, enc->ids, enc->attention_mask);
  std::int64_t count = 0;
  for (auto _ : state) count = runs.translate();
  state.counters["runs"] = static_cast<double>(count);
}
BENCHMARK(BM_OrtOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
