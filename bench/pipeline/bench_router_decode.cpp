// The audio router's ticks while a Whisper lane decodes speech in a running session:
//
//   bench_router_decode MODEL_FOLDER SPEECH_WAV [--threads N] [--rounds N] [--inline]
//
// MODEL_FOLDER is a converted Whisper (what `scripts/fetch-models path whisper-small` prints);
// SPEECH_WAV is 16-bit mono 16 kHz speech with pauses between its sentences (for example
// espeak-ng's sentences joined by sox with 1.5 s of silence). The microphone's recognizer is
// loaded before the router starts, as a session's start preloads it; then the router ticks every
// 32 ms over audio delivered in real time, as a capture delivers it whatever the router does: the
// speech on the microphone (`--rounds` times, 1 by default) and then 3 s of silence, so that the
// last sentence's final comes. Whisper decodes beside the router's thread, as in a session;
// --inline decodes on it instead (what a session did before). Prints one JSON line: the longest
// tick, the 99th percentile, the ticks of 100 ms and more, the interims and finals the router
// sent, each final's time from the end of its speech (from when the last sample of its stretch
// of speech reached the ring to when the final left the router; given when each stretch came as
// one final) and the finals' texts. The longest tick may be the first, where the microphone's
// voice detector is made. Goal: the longest tick stays at tens of milliseconds however long a
// decode takes (about 0.6 to 1 s for whisper-small on two cores), every sentence comes as a
// final, and no final comes later than on the router's thread. KAVREL_LOG=info shows the
// engine's log lines (each final's decode time among them).
//
// Measured on two cores shared with other benchmarks (load average 11 to 20), 2 threads, four
// espeak-ng sentences of game talk (16.9 s, 1.5 s between them), each configuration in turn:
//   whisper-base, beside (3 runs): longest tick 36-51 ms, 99th percentile 0.9-1.1 ms,
//     no tick of 100 ms; --inline (3 runs): longest tick 0.44-1.36 s, 99th percentile 140-265 ms,
//     9-12 ticks of 100 ms and more.
//   whisper-small, beside (3 runs): longest tick 41-59 ms, 99th percentile 0.8-1.1 ms, no tick of
//     100 ms; --inline (3 runs): longest tick 2.7-4.6 s, 99th percentile 2.0-4.1 s, 6 ticks of
//     100 ms and more.
//   Every sentence came as one final, in order. Either way the end of speech to final is the
//   final's decode time and about 0.25 s, so on these loaded cores it follows the decodes:
//   whisper-small 3.74 s beside, 3.95 s inline (median of 20 finals each, decodes 2.9-4.7 s);
//   whisper-base 1.64 s beside, 1.32 s inline (median of 12 each, 0.87-2.26 s from run to run).
//
// Not a test. Run it pinned to the cores given for measurements:
//   taskset -c 9,10 build/bench/pipeline/bench_router_decode "$(scripts/fetch-models path whisper-small)" speech.wav

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/asr/whisper_engine.h"
#include "bench/pipeline/whisper_router_engine.h"
#include "core/log/init.h"
#include "engine/asr/engine/asr_engine.h"
#include "engine/pipeline/intake/audio_router.h"
#include "engine/pipeline/intake/engine_recognizer.h"

namespace {

using namespace kavrel;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string json_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODEL_FOLDER SPEECH_WAV [--threads N] [--rounds N] [--inline]\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  int threads = 2;
  int rounds = 1;
  bool inline_decode = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--inline") == 0) {
      inline_decode = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // With KAVREL_LOG set (a filter such as "info"), the engine's log lines go to the error stream.
  if (std::getenv("KAVREL_LOG") != nullptr) (void)log::init(log::LogOptions{});
  std::string error;
  const auto speech = bench_whisper::read_wav(argv[2], error);
  if (!speech) {
    std::fprintf(stderr, "%s: %s\n", argv[2], error.c_str());
    return 1;
  }
  auto sherpa = bench_whisper::load_runtime();
  if (!sherpa) {
    std::fprintf(stderr, "%s\n", sherpa.error().c_str());
    return 1;
  }

  auto config = bench_router::whisper_engine_config(std::move(*sherpa), folder, threads);
  auto engine = std::make_shared<asr::engine::PipelineAsrEngine>(std::move(config));
  const std::uint32_t mic_stream[] = {0};
  engine->preload_models(mic_stream);
  if (!engine->has_recognizer(0)) {
    std::fprintf(stderr, "the microphone's recognizer did not load from %s\n", folder.c_str());
    return 1;
  }

  auto mic = audio::CaptureRing::create();
  auto sources = audio::AudioSources::create();
  pipeline::intake::PipelineAudioRouter router(std::make_shared<pipeline::intake::EngineRecognizer>(engine), mic,
                                               sources);
  if (inline_decode) engine->set_decodes_beside_chunks(false);
  auto [tx, rx] = pipeline::intake::result_channel();
  {
    auto held = router.lock();
    (void)router.start(std::move(tx));
  }
  constexpr std::size_t kChunk = pipeline::intake::kRouterChunk;
  constexpr auto kTick = std::chrono::milliseconds(pipeline::intake::kTickMs);
  const std::size_t spoken = speech->size() * static_cast<std::size_t>(rounds);
  const std::size_t total = spoken + 3 * 16000;
  const auto sample_at = [&](std::size_t k) { return k < spoken ? (*speech)[k % speech->size()] : 0.0F; };
  // Where each stretch of speech ends (its last sample above -60 dBFS before half a second without
  // one), in seconds of audio.
  std::vector<double> speech_ends;
  {
    std::size_t last_voiced = 0;
    bool voiced = false;
    for (std::size_t k = 0; k < total; ++k) {
      if (std::fabs(sample_at(k)) > 1e-3F) {
        last_voiced = k;
        voiced = true;
      } else if (voiced && k - last_voiced >= 8000) {
        speech_ends.push_back(static_cast<double>(last_voiced + 1) / 16000.0);
        voiced = false;
      }
    }
  }
  std::vector<double> ticks;
  std::size_t interims = 0;
  std::vector<std::string> finals;
  std::vector<double> final_at;  // when each final left the router, in seconds
  const auto begin = SteadyClock::now();
  const auto seconds_since_begin = [&] { return std::chrono::duration<double>(SteadyClock::now() - begin).count(); };
  const auto take_results = [&] {
    while (auto m = rx.try_recv()) {
      if (m->kind != pipeline::intake::kMessageResult || m->result.text.empty()) continue;
      const double now_s = seconds_since_begin();
      std::fprintf(stderr, "%.2f s: %s \"%s\"\n", now_s, m->result.is_final ? "final" : "interim",
                   m->result.text.c_str());
      if (!m->result.is_final) {
        ++interims;
        continue;
      }
      finals.push_back(m->result.text);
      final_at.push_back(now_s);
    }
  };
  // The audio reaches the microphone's ring as a capture delivers it, in real time whatever the
  // router does; the router ticks every 32 ms (at once when late) and drains it.
  std::vector<float> block(kChunk);
  std::size_t pushed = 0;
  auto due = begin;
  while (pushed < total) {
    const auto heard = static_cast<std::size_t>(seconds_since_begin() * 16000.0);
    while (pushed < total && pushed + kChunk <= heard) {
      for (std::size_t i = 0; i < kChunk; ++i) block[i] = sample_at(pushed + i);
      mic->lock().push_samples(block);
      pushed += kChunk;
    }
    const auto start = SteadyClock::now();
    {
      auto held = router.lock();
      if (auto r = router.tick(); !r) std::fprintf(stderr, "tick: %s\n", r.error().c_str());
    }
    ticks.push_back(ms(SteadyClock::now() - start));
    if (ticks.back() >= 100.0) {
      std::fprintf(stderr, "tick at %.2f s: %.0f ms\n", std::chrono::duration<double>(start - begin).count(),
                   ticks.back());
    }
    take_results();
    due += kTick;
    if (SteadyClock::now() < due) {
      std::this_thread::sleep_until(due);
    } else {
      due = SteadyClock::now();
    }
  }
  {
    auto held = router.lock();
    router.stop();
  }
  take_results();
  std::vector<double> sorted = ticks;
  std::sort(sorted.begin(), sorted.end());
  const double p99 = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  const auto slow = std::count_if(ticks.begin(), ticks.end(), [](double t) { return t >= 100.0; });
  std::string texts;
  for (const std::string& f : finals) texts += (texts.empty() ? "\"" : ", \"") + json_text(f) + "\"";
  std::string delays;
  // The n-th final is the n-th stretch of speech's, when each stretch came as one final.
  if (final_at.size() == speech_ends.size()) {
    for (std::size_t i = 0; i < final_at.size(); ++i)
      delays += (delays.empty() ? "" : ", ") + std::to_string(std::lround((final_at[i] - speech_ends[i]) * 1000.0));
  }
  std::printf(
      "{\"model\": \"%s\", \"threads\": %d, \"decode\": \"%s\", \"speech_s\": %.1f, \"ticks\": %zu, "
      "\"longest_tick_ms\": %.2f, \"p99_tick_ms\": %.2f, \"ticks_over_100ms\": %td, \"interims\": %zu, "
      "\"final_after_speech_ms\": [%s], \"finals\": [%s]}\n",
      folder.string().c_str(), threads, inline_decode ? "inline" : "beside", static_cast<double>(spoken) / 16000.0,
      ticks.size(), sorted.back(), p99, slow, interims, delays.c_str(), texts.c_str());
  return 0;
}
