// From the end of an utterance's speech to its final "translation-result",
// through the C interface on the real road: the engine library loaded by the
// test host, a data folder with the generated streaming recogniser and the
// voice-activity models, signed in against the in-process stand-in service, a
// host-fed session on the "gaming" profile, espeak-ng speech pushed to the
// desktop stream as 20 ms blocks at real-time pace, then 3 s of silence.
// Each iteration is one whole utterance (about 6 s): slow by nature, so a few
// iterations only. One utterance runs before the first iteration, so the
// recogniser is loaded and the connection to the service is open.
//
// Instants, taken on this thread or as the host callbacks are entered:
//   speech_end  right after the push of the block holding the last speech sample;
//   finalized   the log line "Sentence finalized": the speech accumulator has
//               closed the utterance and its decode starts;
//   asr_final   the "asr-result" event holding the final;
//   result      the final "translation-result".
// Counters (ms, averaged over the iterations):
//   total_ms     result - speech_end (also the iteration time);
//   silence_ms   the end-of-speech wait the voice-activity settings ask for by
//                design (below);
//   seen_silence_ms  finalized - speech_end, the wait as it happened;
//   decode_ms    asr_final - finalized. The engine hands the host no decode
//                time of its own, so this is the closest reading: preparing
//                the utterance's audio, the recogniser's decode, and the hand-
//                over of its result to the host; it can only overstate the
//                decode;
//   net_ms       total_ms - silence_ms - decode_ms (goal: under 300 ms): the
//                engine's own work from the end of speech to the host, the
//                translation exchange with the service included. Where the
//                detector puts the end of speech differs from speech_end by a
//                frame or two of its own (tens of ms either way: the quiet tail
//                of the last word), so this can come out a little below zero;
//   tail_ms      result - asr_final: the same share read without the designed
//                wait, from the instants alone, free of that uncertainty.
//
// The designed wait, from the "gaming" profile: the voice-activity detector
// keeps reporting speech until vad_min_silence_ms of silence; the accumulator
// then counts silence in 32 ms chunks and closes the utterance when
// end_silence_ms is reached and end_silence_chunks chunks past that point are
// silent, the first included: ceil(end_silence_ms / 32) + end_silence_chunks - 1
// chunks. (A last interim ending a sentence shortens the accumulator's part to
// the punctuation settings; the generated recogniser writes no punctuation.)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/asr/stream/pipeline_profile.h"
#include "bench/road/road_bench.h"
#include "tests/support/common/temp_dir.h"

namespace {

using namespace kavrel;
namespace kt = kavrel::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr double kChunkMs = 512.0 * 1000.0 / 16000.0;  // the stream pipeline's chunk

using bench_road::fail;

double designed_silence_ms() {
  const auto p = asr::stream::PipelineProfile::gaming();
  const double chunks =
      std::ceil(static_cast<double>(p.end_silence_ms) / kChunkMs) + static_cast<double>(p.end_silence_chunks) - 1.0;
  return static_cast<double>(p.vad_min_silence_ms) + chunks * kChunkMs;
}

struct Road {
  std::optional<kt::TempDir> home;
  std::optional<kt::ScopedEnv> data_home;
  bench_road::SignedIn engine;
  KavrelSdkSession* session = nullptr;
  std::vector<float> samples;
  std::size_t speech_end = 0;  // one past the last speech sample
};

struct Instants {
  Clock::time_point speech_end, finalized, asr_final, result;
};

std::optional<Clock::time_point> final_translation(const kt::TestHost& host) {
  for (const auto& e : host.events_named("translation-result")) {
    if (json::parse(e.payload).at("message").value("isFinal", false)) return e.at;
  }
  return std::nullopt;
}

// Pushes one utterance and waits for its final translation.
std::optional<Instants> one_utterance(Road& r) {
  r.engine.host->clear();
  Instants t;
  bool ended = false;
  const auto pushed = kt::push_in_real_time(r.engine.host->api(), r.session, r.samples, [&](std::size_t n) {
    if (!ended && n >= r.speech_end) {
      t.speech_end = Clock::now();
      ended = true;
    }
  });
  if (pushed != KAVREL_SDK_OK) return std::nullopt;
  if (!kt::eventually([&] { return final_translation(*r.engine.host).has_value(); })) return std::nullopt;
  t.result = *final_translation(*r.engine.host);
  std::optional<Clock::time_point> finalized, asr_final;
  for (const auto& line : r.engine.host->logs()) {
    if (!finalized && line.message.find("Sentence finalized") != std::string::npos) finalized = line.at;
  }
  for (const auto& e : r.engine.host->events_named("asr-result")) {
    if (!asr_final && json::parse(e.payload).contains("Final")) asr_final = e.at;
  }
  if (!finalized || !asr_final) return std::nullopt;
  t.finalized = *finalized;
  t.asr_final = *asr_final;
  return t;
}

Road& road() {
  static Road* made = [] {
    auto* r = new Road;
    auto dir = kt::TempDir::create("kavrel-road-bench-");
    if (!dir) fail(dir.error());
    r->home.emplace(std::move(*dir));
    kt::install_road_models(r->home->path() / "data");
    r->data_home.emplace("XDG_DATA_HOME", (r->home->path() / "data").string());

    r->engine = bench_road::signed_in_engine();
    const kt::SdkApi& sdk = r->engine.host->api();
    KavrelSdkSessionConfig config{"ja", "en", "en", "gaming", "en", 0, 0, nullptr, nullptr};
    if (sdk.session_start(r->engine.host->engine(), &config, &r->session) != KAVREL_SDK_OK) {
      fail("session start: " + sdk.last_error_text().value_or(""));
    }

    auto samples =
        kt::speech_then_silence("The enemy team is pushing the middle lane right now.", r->home->path(), 3s);
    if (!samples) fail(samples.error());
    r->samples = std::move(*samples);
    float peak = 0.0f;
    for (float s : r->samples) peak = std::max(peak, std::fabs(s));
    for (std::size_t i = r->samples.size(); i > 0; --i) {
      if (std::fabs(r->samples[i - 1]) >= 0.01f * peak) {
        r->speech_end = i;
        break;
      }
    }
    if (!one_utterance(*r)) fail("the warm-up utterance came back without a final translation");
    return r;
  }();
  return *made;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_SpeechEndToFinalTranslation(benchmark::State& state) {
  Road& r = road();
  const double silence = designed_silence_ms();
  double total = 0, seen_silence = 0, decode = 0, tail = 0;
  for (auto _ : state) {
    const auto t = one_utterance(r);
    if (!t) {
      state.SkipWithError("an utterance came back without a final translation");
      break;
    }
    total += ms(t->result - t->speech_end);
    seen_silence += ms(t->finalized - t->speech_end);
    decode += ms(t->asr_final - t->finalized);
    tail += ms(t->result - t->asr_final);
    state.SetIterationTime(std::chrono::duration<double>(t->result - t->speech_end).count());
  }
  using benchmark::Counter;
  const auto avg = [](double v) { return Counter(v, Counter::kAvgIterations); };
  state.counters["total_ms"] = avg(total);
  state.counters["silence_ms"] = silence;
  state.counters["seen_silence_ms"] = avg(seen_silence);
  state.counters["decode_ms"] = avg(decode);
  state.counters["net_ms"] = avg(total - decode - silence * static_cast<double>(state.iterations()));
  state.counters["tail_ms"] = avg(tail);
}
BENCHMARK(BM_SpeechEndToFinalTranslation)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
