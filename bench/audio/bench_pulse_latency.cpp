// The time from a sample entering PulseAudio to it reaching our input callback:
// an output stream writes a short click into the "game" sink of a private
// daemon, an input stream on that sink's monitor (the desktop audio) waits for
// it. Measured from the moment the click is handed to the server to the start
// of the input callback that carries it. `range(0)`: the block size of both
// streams in frames at 48 kHz (240 = 5 ms, 480 = 10 ms, 960 = 20 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/audio/pulse_host.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace {

using namespace std::chrono_literals;
using namespace kavrel::platform::audio;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kClickFrames = 48;  // 1 ms: survives the server's resampling to the sink's rate

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

enum Phase : int { kIdle, kArmed, kSent, kHeard };

struct Probe {
  std::atomic<int> phase{kIdle};
  std::atomic<std::int64_t> sent_ns{0};
  std::atomic<std::int64_t> heard_ns{0};
};

void BM_PlayedToCaptured(benchmark::State& state) {
  static auto daemon = kavrel::testing::PulseDaemon::start();
  if (!daemon) {
    state.SkipWithError(daemon.error().c_str());
    return;
  }
  const auto block = static_cast<std::uint32_t>(state.range(0));
  auto host = make_pulse_host((*daemon)->server());
  auto game = host->default_output_device();
  auto monitor = host->default_output_monitor();
  if (!game || !monitor) {
    state.SkipWithError("the daemon has no game sink");
    return;
  }
  Probe probe;
  auto player = game->build_output_stream(
      {2, kRate, SampleFormat::F32, block},
      [&probe](std::span<float> out, std::uint16_t channels) {
        if (probe.phase.load(std::memory_order_acquire) != kArmed) return;
        const std::size_t samples = std::min(out.size(), kClickFrames * channels);
        std::fill_n(out.begin(), samples, 0.9F);
        probe.sent_ns.store(now_ns(), std::memory_order_relaxed);
        probe.phase.store(kSent, std::memory_order_release);
      },
      {});
  auto capture = monitor->build_input_stream(
      {1, kRate, SampleFormat::F32, block},
      [&probe](const InputBlock& b) {
        const std::int64_t at = now_ns();
        if (probe.phase.load(std::memory_order_acquire) != kSent) return;
        const auto* samples = static_cast<const float*>(b.data);
        if (std::any_of(samples, samples + b.frames, [](float v) { return v > 0.3F; })) {
          probe.heard_ns.store(at, std::memory_order_relaxed);
          probe.phase.store(kHeard, std::memory_order_release);
        }
      },
      {});
  if (!player || !capture) {
    state.SkipWithError("cannot open the streams");
    return;
  }
  (*capture)->play();
  (*player)->play();
  std::this_thread::sleep_for(200ms);  // both streams running

  for (auto _ : state) {
    probe.phase.store(kArmed, std::memory_order_release);
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (probe.phase.load(std::memory_order_acquire) != kHeard) {
      if (std::chrono::steady_clock::now() > until) {
        state.SkipWithError("the click never arrived");
        return;
      }
      std::this_thread::sleep_for(200us);
    }
    state.SetIterationTime(static_cast<double>(probe.heard_ns.load() - probe.sent_ns.load()) / 1e9);
    probe.phase.store(kIdle, std::memory_order_release);
    std::this_thread::sleep_for(30ms);  // the click's echo through the resampler has passed
  }
}
BENCHMARK(BM_PlayedToCaptured)->Arg(240)->Arg(480)->Arg(960)->UseManualTime()->Iterations(60)->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
