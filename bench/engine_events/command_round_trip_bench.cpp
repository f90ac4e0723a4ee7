// A page's command through the command handler to the engine and back: the
// trivial engine-backed "is_pipeline_ready" (one engine operation, a boolean
// reply), timed from the invocation to the page's answer, one call at a time.
//
// Counters: median_ms and p99_ms per round trip, answered (1 when every call
// was answered with a boolean).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "client/app_state/app_state.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/dispatch/handler.h"
#include "client/commands/dispatch/invocation.h"
#include "client/engine_client/engine_client.h"
#include "client/engine_client/host_seams.h"
#include "core/runtime/runtime.h"

namespace command_round_trip {

using namespace kavrel;
using Clock = std::chrono::steady_clock;

// Times each call by hand from just before the invocation is built until its answer is read, and
// hands that figure to the library as manual time. The runtime, engine, app state and command
// installation are set up once ahead of the loop, so they are not part of a round trip.
void BM_CommandRoundTrip(benchmark::State& state) {
  // Static, so repeated entries into this function share one loaded library, and the pointer
  // stored in options.sdk stays valid after a run ends.
  static const auto sdk = engine_binding::Sdk::load_from(KAVREL_SDK_TESTING_LIBRARY);
  if (!sdk) {
    state.SkipWithError(sdk.error().text().c_str());
    return;
  }
  runtime::RuntimeOptions o;
  o.name = "bench-app";
  o.worker_threads = 2;
  auto rt = runtime::Runtime::create(std::move(o));
  std::shared_ptr<runtime::Runtime> app_rt(std::move(*rt));
  auto seams = client::engine_client::HostSeams::create(nullptr, nullptr, nullptr, app_rt);
  client::engine_client::ClientOptions options;
  options.sdk = &*sdk;
  auto engine = client::engine_client::EngineClient::create({}, {}, seams, options);
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  auto app_state = std::make_shared<client::AppState>();
  app_state->engine = *engine;
  app_state->runtime = app_rt;
  commands::engine::EngineCommandContext context;
  context.state = app_state;
  // Both early returns come before this point, so a skipped run has nothing installed to undo.
  // Past it, the uninstall after the loop has to be reached.
  commands::engine::install_engine_commands(std::move(context));
  const commands::Handler handler({.runtime = app_rt.get(), .tray = nullptr, .sync_resources_on_startup = {}});

  std::vector<double> latencies;
  bool answered = true;
  for (auto _ : state) {
    // A promise can be fulfilled only once, so each round makes its own. The callback holds it by
    // reference, and the blocking get() below keeps one call in flight at a time.
    std::promise<commands::Answer> done;
    auto got = done.get_future();
    const auto start = Clock::now();
    handler.invoke_handler(commands::Invocation::with_json(
        "main", "is_pipeline_ready", "{}", [&done](commands::Answer a) { done.set_value(std::move(a)); }));
    const commands::Answer a = got.get();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The library takes seconds, while the list keeps milliseconds: 0.25 ms is passed on as
    // 0.00025.
    state.SetIterationTime(ms / 1000.0);
    latencies.push_back(ms);
    // One wrong answer keeps this false for the rest of the run. The reply is compared as JSON
    // text, so a quoted "true" does not count as a boolean.
    answered = answered && a.kind == commands::Answer::Kind::Resolved && (a.json == "true" || a.json == "false");
  }
  commands::engine::uninstall_engine_commands();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    // Integer arithmetic keeps the index below the size: 2000 samples give index 1980 here and
    // 1000 for the median.
    state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
  }
  state.counters["answered"] = answered ? 1 : 0;
}
BENCHMARK(BM_CommandRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace command_round_trip
