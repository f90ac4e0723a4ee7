// The application's game detector: one poll over a process table of 1,000 entries (goal under
// 2 ms), and one poll of the machine's real processes, whose time divided by the 3 s poll
// period is detection's share of one core (goal under 0.2%).
// Run pinned to one core, e.g. taskset -c 5 build/bench/client/bench_game_detector.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "client/game/detector.h"

namespace {

using kavrel::client::game::GameDetector;
using kavrel::game::detection::ProcessReading;

void BM_DetectorPoll(benchmark::State& state) {
  std::vector<ProcessReading> rows;
  for (std::uint32_t i = 0; i < 1000; ++i)
    rows.push_back({1000 + i, "worker-process-" + std::to_string(i) + ".exe", 1, (i % 97ULL) << 20, 0.0});
  rows[500].name = "EldenRing_dx12.exe";
  GameDetector det([&] { return rows; });
  for (auto _ : state) benchmark::DoNotOptimize(det.poll());
}
BENCHMARK(BM_DetectorPoll)->Unit(benchmark::kMicrosecond);

void BM_DetectorPollThisMachine(benchmark::State& state) {
  GameDetector det;
  for (auto _ : state) benchmark::DoNotOptimize(det.poll());
}
BENCHMARK(BM_DetectorPollThisMachine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
