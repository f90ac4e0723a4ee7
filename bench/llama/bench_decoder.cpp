// Decoder tokens per second on the synthetic qwen3 GGUF: greedy generation
// through the engine's llama.cpp binding (LlamaContext::decode_tokens and
// argmax) against a plain llama.cpp loop written against the bundled build's
// own header (llama_batch_get_one, llama_decode, llama_get_logits_ith), in the
// same process on the same file with the same thread count, as llama-bench's
// token-generation test does it. The difference is the binding's overhead;
// the goal is under 5 %.
//
//   build/bench/llama/bench_decoder --benchmark_filter=Interleaved --benchmark_repetitions=5
//
// Each iteration clears the KV memory, decodes a one-token prompt and then
// generates kTokens tokens one at a time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/inference/llama/llama_model.h"
#include "engine/inference/llama/llama_runtime.h"
#include "llama.h"

namespace {

namespace eng = kavrel::inference::llama;

constexpr int kTokens = 128;
// One thread by default: on a shared machine, ggml's worker threads waiting
// for each other would measure the machine's load instead of the loops.
// KAVREL_BENCH_THREADS sets another count.
const std::uint32_t kThreads = [] {
  const char* env = std::getenv("KAVREL_BENCH_THREADS");
  const int n = env != nullptr ? std::atoi(env) : 1;
  return static_cast<std::uint32_t>(n > 0 ? n : 1);
}();
constexpr std::uint32_t kContext = 1024;

const char* model_path() { return KAVREL_BENCH_GGUF; }

const eng::LlamaRuntime& runtime() {
  static const eng::LlamaRuntime rt = [] {
    auto loaded = eng::llama_ffi::load_runtime(KAVREL_LLAMA_DIR, eng::RuntimeTrust{{KAVREL_LLAMA_DIR}, {}});
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().text().c_str());
      std::abort();
    }
    return *loaded;
  }();
  return rt;
}

void BM_EngineBinding(benchmark::State& state) {
  auto ctx = eng::LlamaModel::load(runtime(), model_path(), eng::LlamaConfig{kContext, 512, 1, 0, false, false}, true,
                                   kThreads);
  if (!ctx) {
    state.SkipWithError(ctx.error().text().c_str());
    return;
  }
  std::int32_t last = 0;
  for (auto _ : state) {
    if (!ctx->clear_memory()) state.SkipWithError("clear_memory");
    std::int32_t token = 10;  // "\n"
    for (int pos = 0; pos < kTokens; ++pos) {
      const std::int32_t one[] = {token};
      if (!ctx->decode_tokens(one, pos, true)) {
        state.SkipWithError("decode");
        break;
      }
      token = ctx->argmax().value_or(0);
    }
    last = token;
  }
  benchmark::DoNotOptimize(last);
  state.SetItemsProcessed(state.iterations() * kTokens);
}

void BM_RawLlamaLoop(benchmark::State& state) {
  (void)runtime();  // the same libraries, opened and with their back-ends loaded
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(model_path(), mp);
  if (model == nullptr) {
    state.SkipWithError("model load");
    return;
  }
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = kContext;
  cp.n_batch = 512;
  cp.n_ubatch = 256;
  cp.n_threads = kThreads;
  cp.n_threads_batch = kThreads;
  cp.offload_kqv = false;
  cp.op_offload = false;
  cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_AUTO;
  llama_context* ctx = llama_init_from_model(model, cp);
  if (ctx == nullptr) {
    llama_model_free(model);
    state.SkipWithError("context");
    return;
  }
  const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
  llama_token last = 0;
  for (auto _ : state) {
    llama_memory_clear(llama_get_memory(ctx), true);
    llama_token token = 10;
    for (int pos = 0; pos < kTokens; ++pos) {
      if (llama_decode(ctx, llama_batch_get_one(&token, 1)) != 0) {
        state.SkipWithError("decode");
        break;
      }
      const float* logits = llama_get_logits_ith(ctx, -1);
      int best = 0;
      for (int i = 1; i < n_vocab; ++i) {
        if (logits[i] > logits[best]) best = i;
      }
      token = best;
    }
    last = token;
  }
  benchmark::DoNotOptimize(last);
  state.SetItemsProcessed(state.iterations() * kTokens);
  llama_free(ctx);
  llama_model_free(model);
}

// Both loops in turn within each iteration, so that a busy machine slows
// both alike: the counters give each one's tokens per second over the whole
// run and the binding's overhead in percent of the plain loop's time.
void BM_Interleaved(benchmark::State& state) {
  auto engine = eng::LlamaModel::load(runtime(), model_path(), eng::LlamaConfig{kContext, 512, 1, 0, false, false},
                                      true, kThreads);
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(model_path(), mp);
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = kContext;
  cp.n_batch = 512;
  cp.n_ubatch = 256;
  cp.n_threads = kThreads;
  cp.n_threads_batch = kThreads;
  cp.offload_kqv = false;
  cp.op_offload = false;
  llama_context* raw = model != nullptr ? llama_init_from_model(model, cp) : nullptr;
  if (!engine || raw == nullptr) {
    state.SkipWithError("load");
    if (model != nullptr) llama_model_free(model);
    return;
  }
  const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
  using Clock = std::chrono::steady_clock;
  Clock::duration engine_time{}, raw_time{};
  std::int32_t sink = 0;
  auto run_raw = [&] {
    llama_memory_clear(llama_get_memory(raw), true);
    llama_token token = 10;
    for (int pos = 0; pos < kTokens; ++pos) {
      if (llama_decode(raw, llama_batch_get_one(&token, 1)) != 0) break;
      const float* logits = llama_get_logits_ith(raw, -1);
      int best = 0;
      for (int i = 1; i < n_vocab; ++i) {
        if (logits[i] > logits[best]) best = i;
      }
      token = best;
    }
    return token;
  };
  auto run_engine = [&] {
    (void)engine->clear_memory();
    std::int32_t next = 10;
    for (int pos = 0; pos < kTokens; ++pos) {
      const std::int32_t one[] = {next};
      if (!engine->decode_tokens(one, pos, true)) break;
      next = engine->argmax().value_or(0);
    }
    return next;
  };
  bool raw_first = true;
  for (auto _ : state) {
    // The order alternates: neither loop always runs right after the other.
    for (int turn = 0; turn < 2; ++turn) {
      const bool raw_turn = (turn == 0) == raw_first;
      const auto t0 = Clock::now();
      sink += raw_turn ? run_raw() : run_engine();
      (raw_turn ? raw_time : engine_time) += Clock::now() - t0;
    }
    raw_first = !raw_first;
  }
  benchmark::DoNotOptimize(sink);
  const double tokens = static_cast<double>(state.iterations()) * kTokens;
  const double raw_s = std::chrono::duration<double>(raw_time).count();
  const double engine_s = std::chrono::duration<double>(engine_time).count();
  state.counters["raw_tok_s"] = tokens / raw_s;
  state.counters["engine_tok_s"] = tokens / engine_s;
  state.counters["overhead_pct"] = 100.0 * (engine_s - raw_s) / raw_s;
  llama_free(raw);
  llama_model_free(model);
}

BENCHMARK(BM_RawLlamaLoop)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_EngineBinding)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Interleaved)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
