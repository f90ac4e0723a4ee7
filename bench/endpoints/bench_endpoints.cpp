// host::endpoints() is asked for on every request to the service and every
// cloud session: the source path must hit the check cache, the override path
// must only copy two texts under the read lock.

#include <string>

#include <benchmark/benchmark.h>

#include "core/endpoints/detail/testing.h"
#include "core/endpoints/endpoints.h"
#include "core/endpoints/service_names.h"

namespace {

using kavrel::SdkEndpoints;

SdkEndpoints staging() {
  return SdkEndpoints::for_api_base(std::string("https://").append(kavrel::endpoint::service::kStagingApiHost));
}

// The engine's source returns the same set on every call.
void BM_EndpointsFromSource(benchmark::State& state) {
  if (state.thread_index() == 0) {
    kavrel::host::detail::reset_for_tests();
    kavrel::host::set_endpoint_source([set = staging()] { return set; });
  }
  for (auto _ : state) benchmark::DoNotOptimize(kavrel::host::endpoints());
}
BENCHMARK(BM_EndpointsFromSource)->ThreadRange(1, 4)->UseRealTime();

void BM_EndpointsOverride(benchmark::State& state) {
  if (state.thread_index() == 0) {
    kavrel::host::detail::reset_for_tests();
    kavrel::host::set_endpoint_override(staging());
  }
  for (auto _ : state) benchmark::DoNotOptimize(kavrel::host::endpoints());
}
BENCHMARK(BM_EndpointsOverride)->ThreadRange(1, 4)->UseRealTime();

void BM_EndpointsProduction(benchmark::State& state) {
  kavrel::host::detail::reset_for_tests();
  for (auto _ : state) benchmark::DoNotOptimize(kavrel::host::endpoints());
}
BENCHMARK(BM_EndpointsProduction);

// What the cache saves: judging a set from scratch.
void BM_ValidateSet(benchmark::State& state) {
  const SdkEndpoints set = staging();
  for (auto _ : state) benchmark::DoNotOptimize(set.validate());
}
BENCHMARK(BM_ValidateSet);

}  // namespace

BENCHMARK_MAIN();
