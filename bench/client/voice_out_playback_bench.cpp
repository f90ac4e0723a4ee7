// The application's share of the voice-out latency: from the engine's
// synthesized chunk entering the intake ("tts_host.audio" answered) to the
// first loud sample of it heard on the virtual cable's monitor of a private
// PulseAudio daemon, through the playback thread, the main sink (resampling
// 24 kHz to the cable's rate) and the server. The monitor's own capture
// latency (one 10 ms block and the server's) is included.
//
// `range(0)`: 0 = the cable was idle for more than 800 ms, so the sink leads
// the speech with its 250 ms pre-roll of silence; 1 = the cable played (quiet)
// sound a moment ago, so no pre-roll.

#include <benchmark/benchmark.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/voice_out/forward.h"
#include "client/voice_out/playback.h"
#include "platform/audio/pulse_host.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace {

namespace pa = kavrel::platform::audio;
namespace pb = kavrel::client::voice_out::playback;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 24000;
constexpr std::uint32_t kTapRate = 48000;
constexpr std::uint32_t kTapBlock = 480;

std::vector<std::uint8_t> tone_bytes(std::size_t n, float level) {
  std::vector<std::uint8_t> out;
  out.reserve(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    const float s = level * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * double(i) / kRate));
    const auto w = std::bit_cast<std::uint32_t>(s);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return out;
}

kavrel::json::Value chunk(const std::string& id, std::size_t samples) {
  return {{"id", id},          {"seq", 0},     {"epoch", 0},   {"sample_rate", kRate},
          {"channels", 1},     {"format", "f32le"}, {"samples", samples}, {"piece", 0},
          {"last_in_piece", true}, {"last", true}, {"origin", "request"}};
}

struct Tap {
  std::atomic<bool> armed{false};
  std::atomic<bool> heard{false};
  std::atomic<std::int64_t> heard_ns{0};
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void BM_IntakeToCable(benchmark::State& state) {
  static auto daemon = kavrel::testing::PulseDaemon::start();
  if (!daemon) {
    state.SkipWithError(daemon.error().c_str());
    return;
  }
  const bool busy = state.range(0) == 1;
  auto host = pa::make_pulse_host((*daemon)->server());
  std::shared_ptr<pa::Device> monitor;
  if (auto inputs = host->input_devices())
    for (auto& d : *inputs)
      if (d->id() == "kavrel_cable.monitor") monitor = d;
  if (!monitor) {
    state.SkipWithError("no cable monitor");
    return;
  }
  Tap tap;
  auto capture = monitor->build_input_stream(
      {1, kTapRate, pa::SampleFormat::F32, kTapBlock},
      [&tap](const pa::InputBlock& b) {
        const auto at = now_ns();
        if (!tap.armed.load(std::memory_order_acquire) || tap.heard.load(std::memory_order_acquire)) return;
        const auto* s = static_cast<const float*>(b.data);
        for (std::size_t i = 0; i < b.frames; ++i) {
          if (std::abs(s[i]) > 0.2F) {
            tap.heard_ns.store(at, std::memory_order_relaxed);
            tap.heard.store(true, std::memory_order_release);
            return;
          }
        }
      },
      {});
  if (!capture || !(*capture)->play()) {
    state.SkipWithError("cannot record the cable's monitor");
    return;
  }

  auto shared = std::make_shared<pb::Shared>();
  shared->enabled = true;
  auto bed = std::make_unique<kavrel::client::voice_out::PassthroughBed>();
  auto ended = std::make_shared<pb::ThreadEnd>();
  auto sender = pb::spawn(shared, nullptr, nullptr, std::nullopt, kavrel::client::voice_out::SidetoneTarget::off(),
                          pb::SpawnOptions{host, bed.get(), ended});
  if (!sender) {
    state.SkipWithError(sender.error().c_str());
    return;
  }
  const auto loud = tone_bytes(kRate / 5, 0.5F);
  const auto quiet = tone_bytes(kRate / 5, 0.01F);
  int n = 0;
  // The first clip opens the cable's sink.
  pb::accept(*shared, &*sender, chunk("warm", kRate / 5), loud);
  std::this_thread::sleep_for(1s);

  for (auto _ : state) {
    if (busy) {
      pb::accept(*shared, &*sender, chunk("quiet-" + std::to_string(n), kRate / 5), quiet);
      std::this_thread::sleep_for(500ms);  // played (after a pre-roll at most), the cable idle far less than 800 ms
    } else {
      std::this_thread::sleep_for(1200ms);  // idle: the next speech gets the pre-roll
    }
    tap.heard.store(false);
    tap.armed.store(true, std::memory_order_release);
    const auto sent = now_ns();
    pb::accept(*shared, &*sender, chunk("speech-" + std::to_string(n++), kRate / 5), loud);
    const auto limit = Clock::now() + 10s;
    while (!tap.heard.load(std::memory_order_acquire) && Clock::now() < limit) std::this_thread::sleep_for(1ms);
    tap.armed.store(false);
    if (!tap.heard.load()) {
      state.SkipWithError("the speech never reached the cable");
      break;
    }
    state.SetIterationTime(double(tap.heard_ns.load() - sent) / 1e9);
  }
  sender = std::unexpected(std::string());  // the last sender: the thread ends
  ended->wait(30s);
  shared->stop_now();
  capture->reset();
}

BENCHMARK(BM_IntakeToCable)->Arg(0)->Arg(1)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
