// Cost of a log call: refused by the filter, delivered to a callback, written
// to the rolling file through the background writer; and of a Redacted.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/log/filter.h"
#include "core/log/init.h"
#include "core/log/log.h"
#include "core/log/redacted.h"

namespace {

using namespace kavrel::log;

// The filter's level is info, so the debug line is turned away and the loop times only the
// refusal.
void BM_RefusedByLevel(benchmark::State& state) {
  set_filter(*parse_filter("info"));
  int n = 0;
  for (auto _ : state) {
    KLOG_DEBUG("[ENGINE] frame {} took {} us", n, 42);
    // The increment sits outside the log call, so n advances even if a refused call never
    // evaluates its arguments.
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_RefusedByLevel);

// ENGINE has no entry of its own, so its debug line falls back to info, although TTS and
// OBS-BRIDGE admit debug.
void BM_RefusedByTag(benchmark::State& state) {
  set_filter(*parse_filter("info,TTS=debug,OBS-BRIDGE=trace,AUTH=warn"));
  int n = 0;
  for (auto _ : state) {
    KLOG_DEBUG("[ENGINE] frame {} took {} us", n, 42);
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_RefusedByTag);

void BM_ToCallback(benchmark::State& state) {
  set_filter(*parse_filter("info"));
  std::size_t bytes = 0;
  // bytes is declared before handle and so destroyed after it, which keeps the captured reference
  // valid for the handle's whole life.
  auto handle = add_callback_sink([&](Level, std::string_view text) { bytes += text.size(); });
  int n = 0;
  for (auto _ : state) KLOG_INFO("[ENGINE] frame {} took {} us", ++n, 42);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ToCallback)->Threads(1)->Threads(8);

void BM_ToRollingFile(benchmark::State& state) {
  static std::filesystem::path dir;
  // Threads wait for each other on entering the timed loop, so thread 0 finishes this setup before
  // any of them logs.
  if (state.thread_index() == 0) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavrel-bench-log-XXXXXX").string();
    // mkdtemp overwrites the trailing X's in place, hence the writable string.
    dir = ::mkdtemp(tmpl.data());
    LogOptions options;
    options.filter_env = "";
    options.to_stderr = false;
    options.file = FileSinkOptions{.dir = dir, .max_bytes = 4u << 20, .max_old_files = 2};
    if (!init(options)) state.SkipWithError("no log file");
  }
  int n = 0;
  for (auto _ : state) KLOG_INFO("[ENGINE] frame {} took {} us", ++n, 42);
  // The loop's end is a barrier too; logging stops before its directory is deleted.
  if (state.thread_index() == 0) {
    shutdown();
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_ToRollingFile)->Threads(1)->Threads(8);

void BM_Redacted(benchmark::State& state) {
  // Built outside the loop, so allocating the 16 or 1024 characters is not timed.
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(Redacted(text));
}
BENCHMARK(BM_Redacted)->Arg(16)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
