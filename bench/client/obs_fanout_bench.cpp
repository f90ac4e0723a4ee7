// Fan-out of "translation-result" events through the OBS bridge to 10
// WebSocket clients on loopback. The sender stays at most 128 events ahead of
// the slowest client (half the broker's ring), so every client must receive
// every event in order; the figure is events per second delivered to all ten.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/obs_bridge/broker.h"
#include "client/obs_bridge/streaming.h"
#include "core/runtime/runtime.h"
#include "tests/client/obs_bridge/loopback_peer.h"

namespace {

using namespace kavrel;
using client::obs_bridge::Bridge;
namespace streaming = client::obs_bridge::streaming;

constexpr int kClients = 10;
constexpr long kAhead = 128;

// Held by unique_ptr because its thread keeps a raw pointer to it, which must stay valid while the
// vector grows.
struct Reader {
  std::unique_ptr<testing::obs::WsPeer> peer;
  // Also the next sequence number expected. The reader thread writes it and the sender reads it to
  // pace itself.
  std::atomic<long> received{0};  // events of this run seen in order
  std::atomic<bool> out_of_order{false};
  std::thread thread;
};

void BM_ObsFanOut(benchmark::State& state) {
  runtime::RuntimeOptions options;
  options.name = "obs-bench";
  auto rt = std::move(*runtime::Runtime::create(options));
  // mkdtemp writes the generated name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/kavrel-obs-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  Bridge bridge(*rt, dir);
  auto started = rt->block_on(streaming::start(bridge));
  if (!started || !*started) {
    state.SkipWithError("the bridge did not start");
    return;
  }
  const std::string& address = *(*started)->address;
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  const std::string target = "/ws?token=" + *(*started)->token;

  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < kClients; ++i) {
    auto r = std::make_unique<Reader>();
    r->peer = std::make_unique<testing::obs::WsPeer>(port, target);
    while (r->peer->next(std::chrono::milliseconds(200)).opcode != -1) {
    }  // the greeting
    readers.push_back(std::move(r));
  }
  for (auto& r : readers) {
    r->thread = std::thread([r = r.get()] {
      for (;;) {
        auto f = r->peer->next(std::chrono::milliseconds(3000));
        // Opcode 1 is a text frame. Anything else, including the -1 of a read that got nothing,
        // ends the thread, which is what lets the joins below finish.
        if (f.opcode != 1) return;
        // {"event":"translation-result","payload":{"seq":N,...}}
        const auto at = f.payload.find("\"seq\":");
        if (at == std::string::npos) continue;
        // Six is the length of "seq": with its quotes and colon; stol then stops at the comma
        // after the number.
        const long seq = std::stol(f.payload.substr(at + 6));
        // A gap sets the flag for good, but counting resumes after it: expecting 5 and getting 7
        // stores 8, so one lost event does not stall the sender.
        if (seq != r->received.load()) r->out_of_order = true;
        r->received.store(seq + 1);
      }
    });
  }

  // Continues the object opened at the broadcast; its last two braces close the message and the
  // payload.
  const std::string body =
      ",\"message\":{\"id\":\"m\",\"originalText\":\"bonjour tout le monde\",\"translatedText\":\"hello everyone\","
      "\"isFinal\":true,\"source\":\"desktop\"}}";
  long seq = 0;
  // The lowest count among the readers. With seq at 128 and a reader still at 0, the sender yields
  // until that reader reaches 1.
  auto slowest = [&] {
    long m = seq;
    for (auto& r : readers) m = std::min(m, r->received.load());
    return m;
  };
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      while (seq - slowest() >= kAhead) std::this_thread::yield();
      client::obs_bridge::broker::broadcast("translation-result", "{\"seq\":" + std::to_string(seq) + body);
      ++seq;
    }
  }
  // Up to 128 events may still be in flight when the loop ends; without this wait they would count
  // as lost.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (slowest() < seq && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Each event counts once, not once per client.
  state.SetItemsProcessed(seq);
  bool in_order = true;
  // The count must match too, because events lost at the very end leave no later number to reveal
  // the gap.
  for (auto& r : readers) in_order = in_order && !r->out_of_order && r->received.load() == seq;
  state.counters["all_in_order"] = in_order ? 1 : 0;

  (void)rt->block_on(streaming::stop(bridge));
  // Joined before the readers are destroyed, since destroying a joinable std::thread terminates
  // the process.
  for (auto& r : readers) r->thread.join();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (!in_order) state.SkipWithError("a client lost or reordered events");
}
BENCHMARK(BM_ObsFanOut)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
