// Cost of the operation interface's entry on every call:
//   find_op:        lookup of a name in the operation index (hit, miss)
//   invoke_version: a whole "sdk.version" call run to completion on the task
//                   runtime from a plain thread (block_on), as the blocking
//                   C entry does

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/ops/invoke.h"
#include "engine/ops/op_table.h"

namespace {

void find_op_names(benchmark::State& state, std::initializer_list<std::string_view> names) {
  for (auto _ : state) {
    for (const auto name : names) benchmark::DoNotOptimize(kavrel::ops::find_op(name));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}

void BM_find_op_hit(benchmark::State& state) {
  find_op_names(state, {"sdk.ops", "session.start", "ocr.auto.snapshot", "voice.status", "asr.backend",
                        "mt.translate", "hotword.user_add", "tts.synthesize"});
}
BENCHMARK(BM_find_op_hit);

void BM_find_op_miss(benchmark::State& state) {
  find_op_names(state, {"sdk.op", "SESSION.START", "ocr.auto", "zzz", "", "voice.statuses", "a", "mt.translatex"});
}
BENCHMARK(BM_find_op_miss);

void BM_invoke_version(benchmark::State& state) {
  auto created = kavrel::runtime::Runtime::create();
  if (!created) {
    state.SkipWithError("cannot create the runtime");
    return;
  }
  auto& rt = **created;
  for (auto _ : state) {
    auto result = rt.block_on(kavrel::ops::invoke(nullptr, "sdk.version", nullptr));
    if (!result || !result->has_value()) {
      state.SkipWithError("sdk.version failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_invoke_version)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
