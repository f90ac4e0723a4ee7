// The engine's game detection: one detection step over a process table of 1,000 entries (the
// table refresh and the match against the 118 known games), and one refresh of the machine's
// real process table from /proc, which is what each 3 s poll costs the engine's worker.
// Run pinned to one core, e.g. taskset -c 5 build/bench/game/bench_game_detection.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/game/detection_service.h"
#include "engine/game/process_match.h"

namespace {

using namespace kavrel::game::detection;

std::vector<ProcessReading> table_of(std::size_t entries) {
  std::vector<ProcessReading> rows;
  for (std::size_t i = 0; i < entries; ++i)
    rows.push_back({static_cast<std::uint32_t>(1000 + i), "worker-process-" + std::to_string(i) + ".exe", 1,
                    (i % 97) << 20, static_cast<double>(i)});
  rows[entries / 2].name = "EldenRing_dx12.exe";  // one game, found through its stem
  return rows;
}

void BM_DetectionPass(benchmark::State& state) {
  const auto rows = table_of(static_cast<std::size_t>(state.range(0)));
  const auto registry = kavrel::game::load_game_registry();
  ProcessTable table([&] { return rows; });
  std::optional<DetectedGame> followed;
  for (auto _ : state) {
    table.refresh();
    followed = detect_in_table(table, registry, followed);
    benchmark::DoNotOptimize(followed);
  }
  state.counters["entries"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_DetectionPass)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ServiceStep(benchmark::State& state) {
  const auto rows = table_of(1000);
  auto service = std::make_shared<GameDetectionService>(GameDetectionConfig{}, [&] { return rows; });
  for (auto _ : state) benchmark::DoNotOptimize(service->step());
}
BENCHMARK(BM_ServiceStep)->Unit(benchmark::kMicrosecond);

// The real poll: reading /proc. Its time divided by the 3 s period is the detection's share
// of one core.
void BM_ProcRefresh(benchmark::State& state) {
  ProcessTable table;
  for (auto _ : state) {
    table.refresh();
    benchmark::DoNotOptimize(table.processes().size());
  }
  state.counters["processes"] = static_cast<double>(table.processes().size());
}
BENCHMARK(BM_ProcRefresh)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
