// Events per second and emit-to-listener latency of the GTK/WebKit host, with
// two windows open. "events" counts emit() calls (each reaches both pages);
// median_ms and p99_ms are emit-to-listener times measured by the pages. Each round emits a burst of events from this thread; each
// page checks their order, measures every event's latency against the wall
// clock stamped at emit(), and answers with a command once the last one came.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/shell/two_windows.h"
#include "platform/shell/gtk_host.h"
#include "tests/platform/shell/on_display.h"

namespace {

using namespace kavrel::platform::shell;
using nlohmann::json;

const char* kScript = R"(
const ipc = window.__KAVREL_IPC__;
let expected = 0, inOrder = true, lat = [];
ipc.listen('bench', (e) => {
  const now = (performance.timeOrigin + performance.now()) * 1000;
  const p = e.payload;
  if (p.seq === 0) { expected = 0; inOrder = true; lat = []; }
  if (p.seq !== expected) inOrder = false;
  expected = p.seq + 1;
  lat.push(now - p.t);
  if (p.last) ipc.invoke('round', { round: p.round, count: lat.length, inOrder: inOrder, lat: lat });
});
ipc.invoke('ready', {});
)";

struct Round {
  int count = 0;
  bool in_order = false;
  std::vector<double> latencies_us;
};

struct Shared : kavrel::bench::PageWorld {
  std::map<int, std::map<std::string, Round>> rounds;  // round -> window -> result
};

Host* g_host = nullptr;
Shared g_shared;
int g_round = 0;

double micros_now() {
  return std::chrono::duration<double, std::micro>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Emits `n` events (one every `gap`, or all at once) and waits for both pages' reports.
bool run_round(int n, std::vector<double>& latencies, bool& in_order,
               std::chrono::microseconds gap = std::chrono::microseconds(0)) {
  int round = ++g_round;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (gap.count() > 0) {
      std::this_thread::sleep_until(next);
      next += gap;
    }
    json payload{{"round", round}, {"seq", i}, {"t", micros_now()}, {"last", i == n - 1}};
    if (!g_host->emit("bench", payload.dump())) return false;
  }
  std::unique_lock g(g_shared.lock);
  bool done = g_shared.changed.wait_for(g, std::chrono::seconds(30),
                                         [&] { return g_shared.rounds[round].size() == 2; });
  if (!done) return false;
  for (auto& [label, r] : g_shared.rounds[round]) {
    in_order = in_order && r.in_order && r.count == n;
    latencies.insert(latencies.end(), r.latencies_us.begin(), r.latencies_us.end());
  }
  g_shared.rounds.erase(round);
  return true;
}

double median(std::vector<double>& values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void report(benchmark::State& state, std::vector<double>& latencies, bool in_order, int per_round) {
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
  state.counters["events"] = benchmark::Counter(static_cast<double>(state.iterations()) * per_round,
                                                benchmark::Counter::kIsRate);
  state.counters["median_ms"] = at(0.5) / 1000.0;
  state.counters["p99_ms"] = at(0.99) / 1000.0;
  state.counters["in_order"] = in_order ? 1 : 0;
}

// A burst of events per round; the rate counts events emitted (each reaches both windows).
void BM_EmitBurst(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::vector<double> latencies;
  bool in_order = true;
  for (auto _ : state) {
    if (!run_round(n, latencies, in_order)) {
      state.SkipWithError("a page did not report");
      return;
    }
  }
  report(state, latencies, in_order, n);
}
BENCHMARK(BM_EmitBurst)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// A steady 2,000 events per second for half a second: the latency the goal is about.
void BM_EmitPaced2000PerSecond(benchmark::State& state) {
  std::vector<double> latencies;
  bool in_order = true;
  for (auto _ : state) {
    if (!run_round(1000, latencies, in_order, std::chrono::microseconds(500))) {
      state.SkipWithError("a page did not report");
      return;
    }
  }
  report(state, latencies, in_order, 1000);
}
BENCHMARK(BM_EmitPaced2000PerSecond)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One event at a time: the latency of a lone event. The page's clock has a
// grain of about a millisecond (rounded down, so its one-way figures read up
// to 1 ms low); the time from emit() until the page's answer has come back, an
// upper bound of the one-way latency, is reported too.
void BM_EmitOne(benchmark::State& state) {
  std::vector<double> latencies;
  std::vector<double> round_trips_us;
  bool in_order = true;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!run_round(1, latencies, in_order)) {
      state.SkipWithError("a page did not report");
      return;
    }
    round_trips_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report(state, latencies, in_order, 1);
  state.counters["round_trip_median_ms"] = median(round_trips_us) / 1000.0;
}
BENCHMARK(BM_EmitOne)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kavrel::test::ensure_display(argc, argv, KAVREL_WITH_DISPLAY);
  benchmark::Initialize(&argc, argv);
  return kavrel::bench::run_with_two_windows(&g_host, kScript, g_shared, [](const Invocation& call) {
    if (call.name != "round") return;
    auto body = json::parse(call.payload);
    Round r;
    r.count = body["count"];
    r.in_order = body["inOrder"];
    r.latencies_us = body["lat"].get<std::vector<double>>();
    g_shared.rounds[body["round"].get<int>()][call.window] = std::move(r);
  });
}
