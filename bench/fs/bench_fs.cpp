// Atomic state-file writes (two fsyncs each) and bounded reads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"

namespace {

// Gives each benchmark run a folder of its own, removed with its contents when the run ends.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavrel-bench-fs-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Every pass writes the same path, so from the second pass on an existing file is replaced.
void BM_WriteJsonAtomic(benchmark::State& state) {
  TempDir dir;
  const std::string text(static_cast<std::size_t>(state.range(0)), 'j');
  for (auto _ : state)
    if (!kavrel::fs::write_json_atomic(dir.path / "state.json", text)) state.SkipWithError("write failed");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Wall time, because waiting for fsync uses little CPU time.
BENCHMARK(BM_WriteJsonAtomic)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime();

void BM_ReadFile(benchmark::State& state) {
  TempDir dir;
  const std::string text(static_cast<std::size_t>(state.range(0)), 'j');
  (void)kavrel::fs::write_json_atomic(dir.path / "state.json", text);
  // The limit of 16 MiB lies well above the largest file, 1 MiB.
  for (auto _ : state) benchmark::DoNotOptimize(kavrel::fs::read_file(dir.path / "state.json", 1 << 24));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadFile)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
