// Scrubbing throughput on a 1 MB log excerpt (goal: at least 50 MB/s). The
// excerpt mixes ordinary log lines with the shapes the rules replace, roughly
// one line in eight holding something personal.
#include <benchmark/benchmark.h>

#include <string>

#include "client/telemetry/crash/scrub.h"

namespace {

std::string log_excerpt() {
  static const char* kLines[] = {
      "2026-12-20T15:04:05.123+00:00 INFO [ENGINE] pipeline started: mic=true desktop=false\n",
      "2026-12-20T15:04:05.200+00:00 DEBUG [ASR] segment 42 decoded in 118 ms (rtf 0.31)\n",
      "2026-12-20T15:04:05.310+00:00 INFO [OBS-BRIDGE] client connected; 3 sources live\n",
      "2026-12-20T15:04:06.001+00:00 WARN [AUTH] refresh failed for jane.doe@example.com: status 401\n",
      "2026-12-20T15:04:06.150+00:00 INFO [MT] translated 2 chunks (ko -> en) in 240 ms\n",
      "2026-12-20T15:04:06.400+00:00 ERROR [UPDATER] open /home/jdoe/.local/share/kavrel/x failed\n",
      "2026-12-20T15:04:06.500+00:00 INFO [ENGINE] resource sync: 14 files up to date\n",
      "2026-12-20T15:04:06.700+00:00 DEBUG [NET] connect 192.168.1.20:443 via Bearer abc.def-123\n",
  };
  std::string out;
  while (out.size() < (1u << 20))
    for (const char* line : kLines) out += line;
  out.resize(1u << 20);
  return out;
}

void BM_ScrubLogExcerpt(benchmark::State& state) {
  const std::string excerpt = log_excerpt();
  for (auto _ : state) {
    std::string out = kavrel::client::crash::scrub::scrub(excerpt);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(excerpt.size()));
}
BENCHMARK(BM_ScrubLogExcerpt)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
