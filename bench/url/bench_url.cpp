// Parse cost of the address shapes the engine sees most: API bases checked on
// every request, download addresses with long paths and queries, IDNA hosts,
// and redirect targets resolved against the previous address.
#include <benchmark/benchmark.h>

#include "core/url/url.h"

namespace {

void parse_one(benchmark::State& state, const char* input) {
  for (auto _ : state) {
    auto url = kavrel::url::parse(input);
    benchmark::DoNotOptimize(url);
  }
}

void BM_ApiBase(benchmark::State& state) { parse_one(state, "https://api.example.com"); }
void BM_LoopbackApiBase(benchmark::State& state) { parse_one(state, "  HTTP://[::1]:3000/  "); }
void BM_DownloadAddress(benchmark::State& state) {
  parse_one(state,
            "https://cdn.example.com/models/asr/v3/encoder-epoch-99-avg-1.int8.onnx"
            "?sig=3f1c9a0b7e6d5c4b3a291807f6e5d4c3&expires=1767225600#part=2");
}
void BM_IdnaHost(benchmark::State& state) { parse_one(state, "https://bücher.example/straße?q=ü"); }
void BM_Ipv4Host(benchmark::State& state) { parse_one(state, "http://0x7f.1:8080/health"); }

void BM_RedirectAgainstBase(benchmark::State& state) {
  const auto base = kavrel::url::parse("https://cdn.example.com/a/b/c/file.bin?x=1");
  for (auto _ : state) {
    auto url = kavrel::url::parse("../../d/other.bin?y=2", &*base);
    benchmark::DoNotOptimize(url);
  }
}

}  // namespace

BENCHMARK(BM_ApiBase);
BENCHMARK(BM_LoopbackApiBase);
BENCHMARK(BM_DownloadAddress);
BENCHMARK(BM_IdnaHost);
BENCHMARK(BM_Ipv4Host);
BENCHMARK(BM_RedirectAgainstBase);
BENCHMARK_MAIN();
