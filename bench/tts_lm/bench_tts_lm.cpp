// The speech-token language model's own work outside the model: the text rows
// of a sentence read from the on-disk table (one positioned read and a half to
// single widening per id), and one whole sentence through CosyLm::generate with
// its time split into the model's (prefix and per-token decode), the pacer's
// sleep, and the rest: the stage's own overhead (logits copy, the draw, the
// bookkeeping), reported per token.
//
//   build/bench/tts_lm/bench_tts_lm
//
// Goal: the overhead a small share of a decode step (well under 1 ms per token),
// so that the stage adds nothing noticeable to text-in to first audio chunk.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "engine/inference/llama/llama_runtime.h"
#include "engine/tts/cosy/cosy_lm.h"

namespace {

namespace fs = std::filesystem;
namespace cosy = kavrel::tts::cosy;
namespace llama = kavrel::inference::llama;

// The generated model laid out as the engine finds it (a sparse full-size text table).
cosy::LmModelPaths lay_out() {
  const fs::path from = KAVREL_BENCH_COSY_LM;
  const fs::path dir = fs::temp_directory_path() / "kavrel-bench-tts-lm";
  fs::remove_all(dir);
  fs::create_directories(dir);
  cosy::LmModelPaths paths{dir / "llm.q4_k_m.gguf", dir / "embed_tokens.f16.bin", dir / "llm_embedding.f32.bin",
                           dir / "tokenizer.json"};
  fs::create_symlink(from / "llm.gguf", paths.gguf);
  fs::copy_file(from / "tokenizer.json", paths.tokenizer);
  fs::copy_file(from / "embed_rows.f16.bin", paths.embed_tokens);
  fs::resize_file(paths.embed_tokens, cosy::kTextTableBytes);
  std::vector<float> rows(2 * cosy::kLmWidth, 0.0F);
  rows[0] = 1.0F;
  rows[cosy::kLmWidth] = 1.0F;  // the task row of the behaviour that keeps talking
  rows[cosy::kLmWidth + 3] = 1.0F;
  std::FILE* out = std::fopen(paths.llm_embedding.c_str(), "wb");
  std::fwrite(rows.data(), sizeof(float), rows.size(), out);
  std::fclose(out);
  return paths;
}

cosy::CosyLm& model() {
  static cosy::CosyLm lm = [] {
    auto runtime = llama::llama_ffi::load_runtime(KAVREL_LLAMA_DIR, llama::RuntimeTrust{{KAVREL_LLAMA_DIR}, {}});
    if (!runtime) {
      std::fprintf(stderr, "runtime: %s\n", runtime.error().text().c_str());
      std::abort();
    }
    auto loaded = cosy::CosyLm::load(*runtime, lay_out(), 2048, 0);
    if (!loaded) {
      std::fprintf(stderr, "load: %s\n", loaded.error().text().c_str());
      std::abort();
    }
    return std::move(*loaded);
  }();
  return lm;
}

void BM_PrefixRows(benchmark::State& state) {
  std::vector<std::uint32_t> ids(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>(i % 272);
  auto& lm = model();
  for (auto _ : state) benchmark::DoNotOptimize(lm.prefix_embeddings(ids));
  state.counters["ids"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_PrefixRows)->Arg(16)->Arg(200)->Unit(benchmark::kMicrosecond);

// "hello world": two text ids, 40 speech tokens.
void BM_SentenceOverhead(benchmark::State& state) {
  auto& lm = model();
  double overhead_ms = 0, model_ms = 0, tokens = 0;
  std::uint64_t seed = 1;
  for (auto _ : state) {
    auto rng = cosy::ChaChaRng::from_u64(seed++);
    auto out = lm.generate("hello world", rng, [](std::uint32_t) {});
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      break;
    }
    model_ms += out->prefill_ms + out->decode_ms;
    overhead_ms += out->total_ms - out->prefill_ms - out->decode_ms - out->paced_ms;
    tokens += static_cast<double>(out->token_count);
  }
  state.counters["model_ms_per_token"] = tokens > 0 ? model_ms / tokens : 0;
  state.counters["overhead_us_per_token"] = tokens > 0 ? 1000.0 * overhead_ms / tokens : 0;
}
BENCHMARK(BM_SentenceOverhead)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
