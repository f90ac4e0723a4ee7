// The C interface's round trips through the real library, loaded with dlopen
// as a host loads it: a blocking "sdk.version", and an asynchronous call up to
// its "sdk-op-result" event.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "engine/capi/kavrel_sdk.h"

namespace {

// Function pointers typed with decltype from the header's declarations, so a changed signature
// there reaches every call made through this table. sdk() fills it once and both benchmarks call
// the library only through it.
struct Sdk {
  decltype(&kavrel_sdk_engine_create) engine_create;
  decltype(&kavrel_sdk_engine_destroy) engine_destroy;
  decltype(&kavrel_sdk_invoke) invoke;
  decltype(&kavrel_sdk_invoke_async) invoke_async;
  decltype(&kavrel_sdk_string_free) string_free;
};

// F is deduced from the slot, so the untyped dlsym address is cast to exactly that field's type. A
// missing export ends the process here rather than leaving a null pointer to be called later.
template <class F>
void bind(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  if (!slot) {
    std::fprintf(stderr, "missing export %s\n", name);
    std::exit(1);
  }
}

const Sdk& sdk() {
  // Runs on the first call only. The handle is never closed, so the pointers stay valid until the
  // process ends.
  static Sdk s = [] {
    void* lib = dlopen(KAVREL_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      std::fprintf(stderr, "%s\n", dlerror());
      std::exit(1);
    }
    Sdk api{};
    bind(lib, "kavrel_sdk_engine_create", api.engine_create);
    bind(lib, "kavrel_sdk_engine_destroy", api.engine_destroy);
    bind(lib, "kavrel_sdk_invoke", api.invoke);
    bind(lib, "kavrel_sdk_invoke_async", api.invoke_async);
    bind(lib, "kavrel_sdk_string_free", api.string_free);
    return api;
  }();
  return s;
}

// Shared by the callback, which adds one per event, and the async benchmark, which waits for a
// change.
std::atomic<std::uint64_t> g_results{0};

void on_event(void*, const char*, const char*) { g_results.fetch_add(1, std::memory_order_release); }

KavrelSdkEngine* make_engine() {
  KavrelSdkHostRecord host{};
  host.abi_version = KAVREL_SDK_ABI;
  host.on_event = &on_event;
  KavrelSdkEngine* engine = nullptr;
  if (sdk().engine_create(&host, &engine) != KAVREL_SDK_OK) std::exit(1);
  return engine;
}

void BM_InvokeBlockingSdkVersion(benchmark::State& state) {
  KavrelSdkEngine* engine = make_engine();
  for (auto _ : state) {
    char* out = nullptr;
    if (sdk().invoke(engine, "sdk.version", nullptr, &out) != KAVREL_SDK_OK) state.SkipWithError("invoke failed");
    sdk().string_free(out);
  }
  sdk().engine_destroy(engine);
}
BENCHMARK(BM_InvokeBlockingSdkVersion);

void BM_InvokeAsyncRoundTrip(benchmark::State& state) {
  KavrelSdkEngine* engine = make_engine();
  std::uint64_t id = 0;
  for (auto _ : state) {
    // Read before the call, because the event may arrive before invoke_async returns; a later read
    // could already include it and the loop would wait forever.
    std::uint64_t before = g_results.load(std::memory_order_acquire);
    if (sdk().invoke_async(engine, "sdk.version", nullptr, ++id) != KAVREL_SDK_OK) state.SkipWithError("refused");
    // Spins rather than sleeps, so no wake-up delay is added to the measured time.
    while (g_results.load(std::memory_order_acquire) == before) {
    }
  }
  sdk().engine_destroy(engine);
}
BENCHMARK(BM_InvokeAsyncRoundTrip);

}  // namespace

BENCHMARK_MAIN();
