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
//
// The interleaved run reports each loop's rate twice: over wall time, and
// over the processor time the process spent in it (all its threads). On a
// shared machine the wall figures carry the other users' load; the processor
// figures count only the work each loop did, so their overhead is the one to
// read when the load is high.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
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

// Processor time of the whole process (every thread of it), in seconds.
double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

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

// The engine's side: the binding's context, one greedy step at a time.
class EngineDecoder {
 public:
  EngineDecoder()
      : ctx_(eng::LlamaModel::load(runtime(), model_path(), eng::LlamaConfig{kContext, 512, 1, 0, false, false}, true,
                                   kThreads)) {}
  std::optional<std::string> load_error() const {
    if (ctx_) return std::nullopt;
    return ctx_.error().text();
  }
  bool clear() { return ctx_->clear_memory().has_value(); }
  // Decodes `token` at `pos` and answers the most likely next one.
  std::optional<std::int32_t> step(std::int32_t token, int pos) {
    const std::int32_t one[] = {token};
    if (!ctx_->decode_tokens(one, pos, true)) return std::nullopt;
    auto next = ctx_->argmax();
    if (!next) return std::nullopt;
    return *next;
  }

 private:
  eng::LlamaResult<eng::LlamaContext> ctx_;
};

// The plain llama.cpp side, with the settings the binding writes: the model
// on the processor, F16 cache, automatic flash attention, batch 512 in
// micro-batches of 256, no offload.
class RawDecoder {
 public:
  RawDecoder() {
    (void)runtime();  // the same libraries, opened and with their back-ends loaded
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    model_ = llama_model_load_from_file(model_path(), mp);
    if (model_ == nullptr) return;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = kContext;
    cp.n_batch = 512;
    cp.n_ubatch = 256;
    cp.n_threads = static_cast<std::int32_t>(kThreads);
    cp.n_threads_batch = static_cast<std::int32_t>(kThreads);
    cp.offload_kqv = false;
    cp.op_offload = false;
    cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_AUTO;
    cp.type_k = GGML_TYPE_F16;
    cp.type_v = GGML_TYPE_F16;
    ctx_ = llama_init_from_model(model_, cp);
    n_vocab_ = llama_vocab_n_tokens(llama_model_get_vocab(model_));
  }
  ~RawDecoder() {
    if (ctx_ != nullptr) llama_free(ctx_);
    if (model_ != nullptr) llama_model_free(model_);
  }
  RawDecoder(const RawDecoder&) = delete;
  RawDecoder& operator=(const RawDecoder&) = delete;

  std::optional<std::string> load_error() const {
    if (model_ == nullptr) return "model load";
    if (ctx_ == nullptr) return "context";
    return std::nullopt;
  }
  bool clear() {
    llama_memory_clear(llama_get_memory(ctx_), true);
    return true;
  }
  // As llama-bench's generation test: one token per batch, positions kept by the context.
  std::optional<std::int32_t> step(std::int32_t token, int /*pos*/) {
    llama_token t = token;
    if (llama_decode(ctx_, llama_batch_get_one(&t, 1)) != 0) return std::nullopt;
    const float* logits = llama_get_logits_ith(ctx_, -1);
    if (logits == nullptr) return std::nullopt;
    int best = 0;
    for (int i = 1; i < n_vocab_; ++i) {
      if (logits[i] > logits[best]) best = i;
    }
    return best;
  }

 private:
  llama_model* model_ = nullptr;
  llama_context* ctx_ = nullptr;
  int n_vocab_ = 0;
};

constexpr std::int32_t kFirstToken = 10;  // "\n"

template <class Decoder>
void generate(benchmark::State& state) {
  Decoder decoder;
  if (auto error = decoder.load_error()) {
    state.SkipWithError(error->c_str());
    return;
  }
  std::int32_t last = 0;
  for (auto _ : state) {
    if (!decoder.clear()) {
      state.SkipWithError("clear");
      break;
    }
    std::int32_t token = kFirstToken;
    for (int pos = 0; pos < kTokens; ++pos) {
      auto next = decoder.step(token, pos);
      if (!next) {
        state.SkipWithError("decode");
        return;
      }
      token = *next;
    }
    last = token;
  }
  benchmark::DoNotOptimize(last);
  state.SetItemsProcessed(state.iterations() * kTokens);
}

void BM_EngineBinding(benchmark::State& state) { generate<EngineDecoder>(state); }
void BM_RawLlamaLoop(benchmark::State& state) { generate<RawDecoder>(state); }

// Both decoders step by step in turn: every generated token is decoded by the
// plain loop and by the binding back to back (the order flips each token), so
// that a busy machine slows both alike. Both must generate the same chain,
// which shows they did the same work. The counters give each one's tokens per
// second over the whole run, on wall and on processor time, and the binding's
// overhead in percent of the plain loop's time.
void BM_Interleaved(benchmark::State& state) {
  EngineDecoder engine;
  RawDecoder raw;
  for (const auto& error : {engine.load_error(), raw.load_error()}) {
    if (error) {
      state.SkipWithError(error->c_str());
      return;
    }
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration engine_time{}, raw_time{};
  double engine_cpu = 0, raw_cpu = 0;
  // Runs one piece of one side's work on its clocks; false when it failed.
  auto timed = [](Clock::duration& wall, double& cpu, auto&& work) {
    const auto t0 = Clock::now();
    const double c0 = process_cpu_seconds();
    const bool ok = work();
    cpu += process_cpu_seconds() - c0;
    wall += Clock::now() - t0;
    return ok;
  };
  auto step = [](auto& decoder, std::int32_t& token, int pos) {
    auto next = decoder.step(token, pos);
    if (next) token = *next;
    return next.has_value();
  };
  std::int32_t sink = 0;
  for (auto _ : state) {
    bool ok = timed(raw_time, raw_cpu, [&] { return raw.clear(); }) &&
              timed(engine_time, engine_cpu, [&] { return engine.clear(); });
    std::int32_t engine_token = kFirstToken, raw_token = kFirstToken;
    for (int pos = 0; ok && pos < kTokens; ++pos) {
      auto raw_step = [&] { return timed(raw_time, raw_cpu, [&] { return step(raw, raw_token, pos); }); };
      auto engine_step = [&] { return timed(engine_time, engine_cpu, [&] { return step(engine, engine_token, pos); }); };
      ok = pos % 2 == 0 ? raw_step() && engine_step() : engine_step() && raw_step();
      if (ok && engine_token != raw_token) {
        state.SkipWithError("the binding and the plain loop generated different tokens");
        return;
      }
    }
    if (!ok) {
      state.SkipWithError("decode");
      return;
    }
    sink += engine_token;
  }
  benchmark::DoNotOptimize(sink);
  const double tokens = static_cast<double>(state.iterations()) * kTokens;
  const double raw_s = std::chrono::duration<double>(raw_time).count();
  const double engine_s = std::chrono::duration<double>(engine_time).count();
  state.counters["raw_tok_s"] = tokens / raw_s;
  state.counters["engine_tok_s"] = tokens / engine_s;
  state.counters["overhead_pct"] = 100.0 * (engine_s - raw_s) / raw_s;
  state.counters["raw_cpu_tok_s"] = tokens / raw_cpu;
  state.counters["engine_cpu_tok_s"] = tokens / engine_cpu;
  state.counters["cpu_overhead_pct"] = 100.0 * (engine_cpu - raw_cpu) / raw_cpu;
  state.counters["threads"] = kThreads;
}

BENCHMARK(BM_RawLlamaLoop)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_EngineBinding)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Interleaved)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
