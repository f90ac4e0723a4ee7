// The voice-out sink's share of the time from synthesized speech to the
// cable: from VoiceOutSink::play (a chunk of 1024 samples at 24 kHz, or at the
// device's own rate) to the first captured sample of it on the cable's monitor
// of a private PulseAudio daemon. "Warm": the sink played speech less than 800 ms
// before (no pre-roll); "Cold": the cable was idle for longer, so the chunk is
// led by the 250 ms pre-roll that keeps voice chats from clipping its start.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "client/voice_out/sink.h"
#include "platform/audio/pulse_host.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace {

using namespace std::chrono_literals;
namespace pa = kavrel::platform::audio;
namespace sink = kavrel::client::voice_out::sink;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Ear {
  std::atomic<bool> listening{false};
  std::atomic<std::int64_t> heard_ns{0};
};

void measure(benchmark::State& state, bool cold) {
  static auto daemon = kavrel::testing::PulseDaemon::start();
  if (!daemon) {
    state.SkipWithError(daemon.error().c_str());
    return;
  }
  auto host = pa::make_pulse_host((*daemon)->server());
  std::shared_ptr<pa::Device> mic;
  std::string wanted(pa::kCableSinkId);
  wanted += ".monitor";
  if (auto inputs = host->input_devices()) {
    for (const auto& d : *inputs)
      if (d->id() == wanted) mic = d;
  }
  if (!mic) {
    state.SkipWithError("the daemon has no cable monitor");
    return;
  }
  Ear ear;
  auto capture = mic->build_input_stream(
      {1, 48000, pa::SampleFormat::F32, 480},
      [&ear](const pa::InputBlock& b) {
        const std::int64_t at = now_ns();
        if (!ear.listening.load(std::memory_order_acquire)) return;
        const auto* s = static_cast<const float*>(b.data);
        for (std::size_t i = 0; i < b.frames; ++i) {
          if (std::fabs(s[i]) > 0.2F) {
            ear.heard_ns.store(at, std::memory_order_relaxed);
            ear.listening.store(false, std::memory_order_release);
            return;
          }
        }
      },
      {});
  if (!capture || !(*capture)->play()) {
    state.SkipWithError("cannot listen to the cable's monitor");
    return;
  }
  auto opened = sink::VoiceOutSink::open_main(*host, std::nullopt);
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  auto& cable = **opened;
  const std::vector<float> chunk(1024, 0.5F);
  const std::uint32_t rate = state.range(0) == 0 ? cable.device_rate() : static_cast<std::uint32_t>(state.range(0));
  state.counters["device_rate"] = cable.device_rate();
  // Until the first chunk is heard the capture is still starting (up to seconds): not timed. Then wait
  // past the pre-roll it brought, and, for the cold case, past the 800 ms of idleness.
  ear.listening.store(true, std::memory_order_release);
  (void)cable.play(chunk, rate);
  const auto started = Clock::now() + 10s;
  while (ear.listening.load(std::memory_order_acquire) && Clock::now() < started) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(cold ? 1200ms : 300ms);
  for (auto _ : state) {
    ear.heard_ns.store(0);
    ear.listening.store(true, std::memory_order_release);
    const std::int64_t sent = now_ns();
    if (!cable.play(chunk, rate)) {
      state.SkipWithError("play failed");
      break;
    }
    const auto limit = Clock::now() + 5s;
    while (ear.listening.load(std::memory_order_acquire) && Clock::now() < limit) std::this_thread::sleep_for(100us);
    if (ear.listening.load()) {
      state.SkipWithError("the chunk never reached the cable's monitor");
      break;
    }
    state.SetIterationTime(static_cast<double>(ear.heard_ns.load() - sent) / 1e9);
    // Let the chunk play out; then stay warm, or go idle past 800 ms.
    std::this_thread::sleep_for(cold ? 1200ms : 100ms);
  }
}

void BM_PlayToCableWarm(benchmark::State& state) { measure(state, false); }
void BM_PlayToCableCold(benchmark::State& state) { measure(state, true); }

// range(0): the chunk's rate (24000: synthesized speech, resampled; 0: the device's own rate).
BENCHMARK(BM_PlayToCableWarm)->Arg(24000)->Arg(0)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlayToCableCold)->Arg(24000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
