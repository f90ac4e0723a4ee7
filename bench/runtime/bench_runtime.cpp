// Costs of the task runtime's hot paths: spawning, channels, oneshot replies, blocking jobs.

#include "core/runtime/channel.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/runtime.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

using namespace kavrel::runtime;

// Built on the first call and kept until the program exits. The benchmarks fetch it ahead of their
// timed loops, so starting the runtime is not measured.
Runtime& shared_runtime() {
  static std::unique_ptr<Runtime> rt = [] {
    RuntimeOptions o;
    o.name = "kavrel-sdk";
    return std::move(*Runtime::create(o));
  }();
  return *rt;
}

// Each task is joined before the next is spawned, so the figure is the latency of one round trip,
// not throughput under load.
void BM_SpawnJoin(benchmark::State& state) {
  auto& rt = shared_runtime();
  for (auto _ : state) benchmark::DoNotOptimize(rt.spawn([] { return 1; }).join());
}
// Wall time, since the benchmark thread mostly waits here and its CPU time would leave out work
// done on other threads.
BENCHMARK(BM_SpawnJoin)->UseRealTime();

void BM_SpawnJoinCoroutine(benchmark::State& state) {
  auto& rt = shared_runtime();
  for (auto _ : state)
    benchmark::DoNotOptimize(rt.spawn([]() -> boost::asio::awaitable<int> { co_return 1; }).join());
}
BENCHMARK(BM_SpawnJoinCoroutine)->UseRealTime();

// One message per iteration, from a producer thread to the benchmark thread.
void BM_UnboundedChannel(benchmark::State& state) {
  auto [tx, rx] = unbounded_channel<std::uint64_t>();
  // The timed loop runs exactly this many times, so the producer sends one message for each
  // receive.
  const auto n = state.max_iterations;
  std::thread producer([tx = std::move(tx), n] {
    for (benchmark::IterationCount i = 0; i < n; ++i) (void)tx.send(i);
  });
  for (auto _ : state) benchmark::DoNotOptimize(rx.recv_blocking());
  producer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnboundedChannel)->UseRealTime();

void BM_BoundedChannel(benchmark::State& state) {
  // The capacity is the benchmark's argument: with 1, the producer waits whenever a single message
  // is still unread.
  auto [tx, rx] = bounded_channel<std::uint64_t>(static_cast<std::size_t>(state.range(0)));
  const auto n = state.max_iterations;
  std::thread producer([tx = std::move(tx), n] {
    for (benchmark::IterationCount i = 0; i < n; ++i) (void)tx.send_blocking(i);
  });
  for (auto _ : state) benchmark::DoNotOptimize(rx.recv_blocking());
  producer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoundedChannel)->Arg(1)->Arg(64)->UseRealTime();

// Both ends are coroutines on the runtime; time per message.
void BM_UnboundedChannelCoroutines(benchmark::State& state) {
  auto& rt = shared_runtime();
  constexpr int kBatch = 10000;
  for (auto _ : state) {
    auto [tx, rx] = unbounded_channel<int>();
    auto consumer = rt.spawn([rx = std::move(rx)]() mutable -> boost::asio::awaitable<int> {
      // Counts until recv comes back empty, which needs the channel closed: the producer's closure
      // owns the only sender, and it goes away with that task.
      int n = 0;
      while ((co_await rx.recv()).has_value()) ++n;
      co_return n;
    });
    auto producer = rt.spawn([tx = std::move(tx)]() mutable -> boost::asio::awaitable<void> {
      for (int i = 0; i < kBatch; ++i) (void)tx.send(i);
      co_return;
    });
    (void)producer.join();
    benchmark::DoNotOptimize(consumer.join());
  }
  // An iteration is a whole batch, with its channel and two spawns: 3 iterations count as 30,000
  // messages.
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_UnboundedChannelCoroutines)->UseRealTime();

// A request carrying a oneshot sender to a serving thread, and the reply back.
void BM_OneshotRoundTrip(benchmark::State& state) {
  auto [req_tx, req_rx] = unbounded_channel<OneshotSender<int>>();
  std::thread server([req_rx = std::move(req_rx)]() mutable {
    while (auto reply = req_rx.recv_blocking()) (void)reply->send(1);
  });
  for (auto _ : state) {
    // A oneshot carries a single reply, so each request needs a new pair, and making it is part of
    // the measured time.
    auto [tx, rx] = oneshot<int>();
    (void)req_tx.send(std::move(tx));
    benchmark::DoNotOptimize(rx.recv_blocking());
  }
  { auto done = std::move(req_tx); }
  // The server leaves its loop only once the request channel is closed. The block above destroys
  // the last sender; without it this join would never return.
  server.join();
}
BENCHMARK(BM_OneshotRoundTrip)->UseRealTime();

void BM_SpawnBlockingRoundTrip(benchmark::State& state) {
  auto& rt = shared_runtime();
  for (auto _ : state) benchmark::DoNotOptimize(rt.spawn_blocking([] { return 1; }).join());
}
BENCHMARK(BM_SpawnBlockingRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
