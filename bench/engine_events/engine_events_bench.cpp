// Engine events on their way to the webview emitter: the router alone, and
// the whole segment from the engine's emit through the event callback and the
// router to the emitter (the testing build of the engine library, whose
// "test.emit" emits one chosen event).
//
// Counters: items_per_second (events delivered in order), median_ms and
// p99_ms (from just before the emit to the emitter).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/engine_client/engine_client.h"
#include "client/engine_client/router.h"
#include "core/runtime/runtime.h"

namespace {

using namespace kavrel::client::engine_client;
using Clock = std::chrono::steady_clock;
using kavrel::json::Value;

// A typical "translation-result" payload (about 300 bytes).
Value payload_for(std::size_t seq) {
  // seq is the event's index in its batch. Arrivals reads it back from the serialised text to
  // match each arrival with its send time and to check the order.
  return Value{{"seq", seq},
               {"source", "mic"},
               {"utterance_id", "utt-0000000000000001"},
               {"original", "where is the closest respawn point on this map"},
               {"translated", "où est le point de réapparition le plus proche sur cette carte"},
               {"source_lang", "en"},
               {"target_lang", "fr"},
               {"is_final", true},
               {"latency_ms", 412}};
}

// Collects what reaches the emitter during one batch. The mutex guards the other fields once
// events flow. Size `at` to the batch before the first event, since times for a seq beyond its end
// are dropped.
struct Arrivals {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Clock::time_point> at;
  std::size_t count = 0;
  bool in_order = true;

  Emitter emitter() {
    // The callback keeps a pointer to this object, so the object must stay in place and outlive
    // whatever can still call the emitter.
    return [this](std::string_view, std::string_view payload) {
      // The sequence number, read without a full parse.
      auto pos = payload.find("\"seq\":");
      // Six is the length of "seq": with its quotes and colon. Parsing stops at the first
      // character that is not a digit, so "seq":17, yields 17.
      std::size_t seq = std::strtoull(payload.data() + pos + 6, nullptr, 10);
      // Taken before the lock, so waiting for the mutex does not add to the measured latency.
      auto now = Clock::now();
      std::lock_guard lock(m);
      // count doubles as the next expected seq. Arrivals 0, 2, 1 clear the flag at 2, when count
      // is still 1, and nothing sets it again.
      if (seq != count) in_order = false;
      if (seq < at.size()) at[seq] = now;
      ++count;
      cv.notify_all();
    };
  }
};

// Sorts the caller's list in place, so any pairing with send order is gone afterwards. With 20
// batches of 2000, the median is at index 20000 and p99 at 39600. An empty list leaves both
// counters out.
void report(benchmark::State& state, std::vector<double>& latencies_ms, bool in_order) {
  std::sort(latencies_ms.begin(), latencies_ms.end());
  if (!latencies_ms.empty()) {
    state.counters["median_ms"] = latencies_ms[latencies_ms.size() / 2];
    state.counters["p99_ms"] = latencies_ms[latencies_ms.size() * 99 / 100];
  }
  state.counters["in_order"] = in_order ? 1 : 0;
}

kavrel::runtime::RuntimeOptions app_runtime_options(const char* name, std::size_t workers) {
  kavrel::runtime::RuntimeOptions o;
  o.name = name;
  o.worker_threads = workers;
  return o;
}

// Makes a separate two-worker runtime for each call and attaches the emitter before returning, so
// the seams are ready to deliver when the caller gets them. The arrivals object must outlive the
// returned seams.
std::shared_ptr<HostSeams> seams_with(Arrivals& arrivals) {
  auto rt = kavrel::runtime::Runtime::create(app_runtime_options("bench-rt", 2));
  auto seams = HostSeams::create(nullptr, nullptr, nullptr, std::shared_ptr<kavrel::runtime::Runtime>(std::move(*rt)));
  seams->attach(arrivals.emitter());
  return seams;
}

// Calls route_event directly, with no engine involved. Nothing waits after the send loop, so an
// event that had not reached the emitter by then would show up as a count below the batch size.
void BM_RouterToEmitter(benchmark::State& state) {
  const std::size_t batch = 2000;
  std::vector<std::string> texts;
  // Serialised ahead of the loop, so building the JSON text is not part of the routing time.
  for (std::size_t i = 0; i < batch; ++i) texts.push_back(payload_for(i).dump());
  std::vector<double> latencies;
  bool in_order = true;
  for (auto _ : state) {
    // Declared before ctx and therefore destroyed after it, which matters because the emitter held
    // by the seams points here.
    Arrivals arrivals;
    arrivals.at.resize(batch);
    RouterContext ctx{std::make_shared<Pending>(), seams_with(arrivals)};
    std::vector<Clock::time_point> sent(batch);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < batch; ++i) {
      sent[i] = Clock::now();
      route_event(ctx, "translation-result", texts[i]);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    for (std::size_t i = 0; i < batch; ++i)
      latencies.push_back(std::chrono::duration<double, std::milli>(arrivals.at[i] - sent[i]).count());
    // in_order alone would stay true if the last events were missing, so the count must match the
    // batch as well.
    in_order = in_order && arrivals.in_order && arrivals.count == batch;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  report(state, latencies, in_order);
}
BENCHMARK(BM_RouterToEmitter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Sends each event through the engine with a blocking "test.emit" call, then waits for the
// arrivals. The batch time runs until the last event is in, while each latency is measured from
// that event's own send.
void BM_EngineEventToEmitter(benchmark::State& state) {
  static const auto sdk = kavrel::engine_binding::Sdk::load_from(KAVREL_SDK_TESTING_LIBRARY);
  if (!sdk) {
    state.SkipWithError(sdk.error().text().c_str());
    return;
  }
  const std::size_t batch = 2000;
  std::vector<Value> args;
  for (std::size_t i = 0; i < batch; ++i) args.push_back(Value{{"name", "translation-result"}, {"payload", payload_for(i)}});
  std::vector<double> latencies;
  bool in_order = true;
  for (auto _ : state) {
    // The reported time is set by hand. Pausing here and after the batch keeps client setup and
    // teardown out of the library's own CPU figure too.
    state.PauseTiming();
    Arrivals arrivals;
    arrivals.at.resize(batch);
    ClientOptions options;
    options.sdk = &*sdk;
    // A new client each round is tied to that round's Arrivals, whose expected seq starts again at
    // 0.
    auto client = EngineClient::create({}, {}, seams_with(arrivals), options);
    if (!client) {
      state.SkipWithError(client.error().c_str());
      return;
    }
    std::vector<Clock::time_point> sent(batch);
    state.ResumeTiming();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < batch; ++i) {
      sent[i] = Clock::now();
      (void)(*client)->invoke_blocking("test.emit", args[i]);
    }
    {
      std::unique_lock lock(arrivals.m);
      // The calls may return before their events reach the emitter, hence the wait. It gives up
      // after 30 seconds, and a short count then makes in_order 0.
      arrivals.cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrivals.count >= batch; });
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.PauseTiming();
    for (std::size_t i = 0; i < batch; ++i)
      latencies.push_back(std::chrono::duration<double, std::milli>(arrivals.at[i] - sent[i]).count());
    in_order = in_order && arrivals.in_order && arrivals.count == batch;
    // Drops the client while timing is paused and arrivals is still alive.
    client->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  report(state, latencies, in_order);
}
// Five rounds of 2000 events give 10000 latencies for the percentiles.
BENCHMARK(BM_EngineEventToEmitter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
