// The engine's game detection: one detection step over a process table of 1,000 entries (the
// table refresh and the match against the 118 known games), and one refresh of the machine's
// real process table from /proc, which is what each 3 s poll costs the engine's worker.
// BM_ProcPass/N is that refresh with N more real processes on the machine (sleeping children of
// the benchmark, started before and ended after it), and BM_FakeProcPass/N one sampling of a
// /proc tree of N process folders written to a temporary folder (the files a pass reads:
// stat and cmdline). Both report µs per process.
// Run pinned to one core, e.g. taskset -c 5 build/bench/game/bench_game_detection.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/game/detection_service.h"
#include "engine/game/process_match.h"
#include "platform/shell/process/running.h"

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

// Microseconds per process of `read` processes read in the benchmark's time.
benchmark::Counter per_process(double read) {
  return benchmark::Counter(read * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Sleeping children of this process, ended (and reaped) when the value goes.
class SleepingChildren {
 public:
  explicit SleepingChildren(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) ::pause();
      }
      if (pid < 0) break;
      pids_.push_back(pid);
    }
  }
  ~SleepingChildren() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  std::size_t size() const { return pids_.size(); }
  SleepingChildren(const SleepingChildren&) = delete;
  SleepingChildren& operator=(const SleepingChildren&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// One refresh of the real table with N more processes running; the first refresh (every
// command line read once) is left out, as every poll after the first one is.
void BM_ProcPass(benchmark::State& state) {
  SleepingChildren children(static_cast<std::size_t>(state.range(0)));
  if (children.size() != static_cast<std::size_t>(state.range(0))) return state.SkipWithError("fork failed");
  ProcessTable table;
  table.refresh();
  for (auto _ : state) {
    table.refresh();
    benchmark::DoNotOptimize(table.processes().size());
  }
  const auto processes = static_cast<double>(table.processes().size());
  state.counters["processes"] = processes;
  state.counters["us/process"] = per_process(processes * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ProcPass)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A /proc tree of N processes of the benchmark's own, sampled with the name cache warm.
void BM_FakeProcPass(benchmark::State& state) {
  namespace fs = std::filesystem;
  const auto entries = static_cast<std::size_t>(state.range(0));
  const fs::path root = fs::temp_directory_path() / ("kavrel-bench-proc-" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string pid = std::to_string(2000 + i);
    fs::create_directories(root / pid);
    std::ofstream(root / pid / "cmdline", std::ios::binary) << "/usr/bin/worker-" << i << std::string(1, '\0') << "-x";
    std::ofstream(root / pid / "stat", std::ios::binary)
        << pid << " (worker-" << i << ") S 1 " << pid << " " << pid
        << " 0 -1 4194560 120 0 0 0 " << i << " 3 0 0 20 0 1 0 " << 5000 + i
        << " 12345678 " << 300 + i % 50
        << " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  }
  kavrel::platform::shell::ProgramNameCache names;
  kavrel::platform::shell::sample_processes(root, &names);
  std::size_t sampled = 0;
  for (auto _ : state) {
    sampled = kavrel::platform::shell::sample_processes(root, &names).size();
    benchmark::DoNotOptimize(sampled);
  }
  fs::remove_all(root);
  if (sampled != entries) return state.SkipWithError("the tree was not read whole");
  state.counters["us/process"] = per_process(static_cast<double>(entries * state.iterations()));
}
BENCHMARK(BM_FakeProcPass)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
