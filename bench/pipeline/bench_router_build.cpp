// The audio router's ticks while a lane's recognizer loads in a running session:
//
//   bench_router_build MODEL_FOLDER [--threads N] [--inline]
//
// MODEL_FOLDER is a converted Whisper (what `scripts/fetch-models path whisper-small` prints).
// The microphone's recognizer is loaded before the router starts, as a session's start
// preloads it; then the router ticks every 32 ms over audio delivered in real time (silence on
// the microphone, so that no decode of its own lengthens a tick, and after 2 s a tone switched
// on and off each second on the game's source), and the game's lane asks for its recognizer at
// its first chunk, as a lane's first model, a language change or a model installed mid-session
// does. The recognizer loads on the task runtime's blocking pool, as in a session; --inline
// loads it on the router's thread instead (what a session did before). Prints one JSON line:
// the load time of the microphone's recognizer, the game lane's wait for its own, and the
// longest tick before, during and after that wait. Goal: the longest tick while the lane waits
// is no longer than a lane's first tick without a build (its stream's voice detector is made
// then, tens of milliseconds), far under the load time; inline it holds the whole load.
//
// Not a test. Run it pinned to the cores given for measurements:
//   taskset -c 9,10 build/bench/pipeline/bench_router_build "$(scripts/fetch-models path whisper-small)"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/asr/whisper_engine.h"
#include "bench/pipeline/whisper_router_engine.h"
#include "core/runtime/runtime.h"
#include "engine/asr/engine/asr_engine.h"
#include "engine/pipeline/intake/audio_router.h"
#include "engine/pipeline/intake/engine_recognizer.h"

namespace {

using namespace kavrel;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The tone of sample `i`: a vowel-like sound in the odd seconds, faint noise-free silence between.
float tone(std::size_t i) {
  const float t = static_cast<float>(i) / 16000.0F;
  float v = 0.0F;
  for (int h = 1; h <= 5; ++h) {
    v += std::sin(2.0F * 3.14159265F * 140.0F * static_cast<float>(h) * t) / static_cast<float>(h);
  }
  return (i / 16000) % 2 == 1 ? 0.2F * v : 0.0F;
}

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL_FOLDER [--threads N] [--inline]\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  int threads = 2;
  bool inline_build = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--inline") == 0) {
      inline_build = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  auto sherpa = bench_whisper::load_runtime();
  if (!sherpa) {
    std::fprintf(stderr, "%s\n", sherpa.error().c_str());
    return 1;
  }
  auto created = runtime::Runtime::create();
  if (!created) {
    std::fprintf(stderr, "the task runtime did not start\n");
    return 1;
  }
  std::unique_ptr<runtime::Runtime> tasks = std::move(*created);

  auto config = bench_router::whisper_engine_config(std::move(*sherpa), folder, threads);
  config.tasks = inline_build ? nullptr : tasks.get();
  auto engine = std::make_shared<asr::engine::PipelineAsrEngine>(std::move(config));

  const auto preload_start = SteadyClock::now();
  const std::uint32_t mic_stream[] = {0};
  engine->preload_models(mic_stream);
  const double load_ms = ms(SteadyClock::now() - preload_start);
  if (!engine->has_recognizer(0)) {
    std::fprintf(stderr, "the microphone's recognizer did not load from %s\n", folder.c_str());
    return 1;
  }

  auto mic = audio::CaptureRing::create();
  auto sources = audio::AudioSources::create();
  pipeline::intake::PipelineAudioRouter router(std::make_shared<pipeline::intake::EngineRecognizer>(engine), mic,
                                               sources);
  auto [tx, rx] = pipeline::intake::result_channel();
  {
    auto held = router.lock();
    (void)router.start(std::move(tx));
  }
  constexpr std::size_t kChunk = pipeline::intake::kRouterChunk;
  constexpr auto kTick = std::chrono::milliseconds(pipeline::intake::kTickMs);
  constexpr std::size_t kGameFrom = 2 * 16000;   // the game speaks from 2 s on
  constexpr std::size_t kLimit = 120 * 16000;    // gives up after 2 minutes of audio
  constexpr std::size_t kAfter = 2 * 16000;      // and goes on 2 s once the lane has its recognizer
  double before = 0.0, during = 0.0, after = 0.0;
  std::size_t ticks_during = 0;
  std::optional<SteadyClock::time_point> asked, ready;
  std::optional<std::size_t> ready_at;
  std::vector<float> block(kChunk);
  const std::vector<float> silence(kChunk, 0.0F);
  auto due = SteadyClock::now();
  for (std::size_t at = 0; at < kLimit && (!ready_at || at < *ready_at + kAfter); at += kChunk) {
    for (std::size_t i = 0; i < kChunk; ++i) block[i] = tone(at + i);
    mic->lock().push_samples(silence);
    if (at >= kGameFrom) sources->game()->ring->lock().push_samples(block);
    const auto start = SteadyClock::now();
    {
      auto held = router.lock();
      if (auto r = router.tick(); !r) std::fprintf(stderr, "tick: %s\n", r.error().c_str());
    }
    const auto end = SteadyClock::now();
    while (rx.try_recv()) {
    }
    const bool served = router.lane(1).source != nullptr;
    if (served && !asked) asked = start;
    const double tick = ms(end - start);
    if (!asked) {
      before = std::max(before, tick);
    } else if (!ready) {
      during = std::max(during, tick);
      ++ticks_during;
      if (engine->has_recognizer(1)) ready = end, ready_at = at;
    } else {
      after = std::max(after, tick);
    }
    due += kTick;
    if (SteadyClock::now() < due) std::this_thread::sleep_until(due);
    else due = SteadyClock::now();
  }
  {
    auto held = router.lock();
    router.stop();
  }
  engine->wait_for_builds();
  if (!ready) {
    std::fprintf(stderr, "the game lane's recognizer did not load\n");
    return 1;
  }
  std::printf(
      "{\"model\": \"%s\", \"threads\": %d, \"build\": \"%s\", \"load_ms\": %.1f, \"lane_wait_ms\": %.1f, "
      "\"ticks_while_waiting\": %zu, \"longest_tick_ms\": {\"before\": %.2f, \"during\": %.2f, \"after\": %.2f}}\n",
      folder.string().c_str(), threads, inline_build ? "inline" : "background", load_ms, ms(*ready - *asked),
      ticks_during, before, during, after);
  return 0;
}
