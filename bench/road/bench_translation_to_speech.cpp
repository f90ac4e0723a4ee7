// From a final "translation-result" to the first sample of its speech handed to the host, through the
// C interface on the real road: the engine library loaded by the test host, "session.start" capturing
// the player's headset on a private PulseAudio daemon, the generated streaming recogniser, translation
// and the cloud voice by the in-process stand-in, voice out of the session's own speech on. Each
// iteration is one sentence played into the headset (a few seconds): slow by nature, so a few
// iterations only; one sentence runs first, so the recogniser is loaded and both connections are open.
//
// Instants, as the host callbacks are entered:
//   result  the final "translation-result" of the utterance;
//   first   the first "tts_host.audio" call of the utterance's speech.
// The cloud voice's synthesis is the stand-in's time making its answer to the "say" (its audio).
// Counters (averaged over the iterations):
//   total_us      first - result;
//   synthesis_us  the stand-in's synthesis;
//   the iteration time is total_us - synthesis_us (goal: under 50 ms);
//   first_total_us, first_synthesis_us  the same of the session's first sentence alone (not an
//                 iteration): what the first cloud voice line pays beyond the others.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/road/road_bench.h"
#include "devcloud/voice_gateway.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace {

using namespace kavrel;
namespace kt = kavrel::testing;
namespace fs = std::filesystem;
namespace dv = devcloud::voice_gateway;
namespace dgw = devcloud::tts_gateway;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using bench_road::fail;

constexpr const char* kVoice = "devcloud-alto";

struct Road {
  std::optional<kt::RoadHome> home;
  std::unique_ptr<kt::PulseDaemon> pulse;
  bench_road::SignedIn engine;
  std::shared_ptr<dgw::TtsGateway> voice;
  fs::path speech;
  std::mutex m;
  std::vector<std::pair<std::string, Clock::time_point>> chunks;  // utterance id, arrival
  std::atomic<std::int64_t> synthesis_ns{0};
};

Road& road() {
  static Road* r = [] {
    auto* r = new Road;
    auto made = kt::TempDir::create("kavrel-bench-speech-");
    if (!made) fail(made.error());
    r->home.emplace(std::move(*made));
    const fs::path data = kt::install_road_models(r->home->data_home());
    fs::create_directories(data / "voice" / "presets");
    std::ofstream(data / "voice" / "presets" / (std::string(kVoice) + ".wav")) << "RIFF";
    // Admission asks for the synthesis payloads; the cloud voice speaks every sentence here.
    kt::install_synthesis_placeholders(data);
    auto daemon = kt::PulseDaemon::start();
    if (!daemon) fail(daemon.error());
    r->pulse = std::move(*daemon);
    if (auto headset = kt::add_headset(*r->pulse); !headset) fail(headset.error());
    auto wav = kavrel::test::write_speech_wav("Please help me defend the tower.", r->home->path());
    if (!wav) fail(wav.error());
    r->speech = *wav;

    r->engine = bench_road::signed_in_engine();
    r->engine.host->on_host_call([r](const kt::HostCallRequest& call) {
      if (call.name != "tts_host.audio") return 1;
      const auto at = Clock::now();
      const json args = json::parse(call.args);
      {
        std::lock_guard lock(r->m);
        r->chunks.emplace_back(args.value("utterance_id", ""), at);
      }
      call.reply(call.request_id, "{}", nullptr, 0);
      return 0;
    });
    r->voice = dv::install(r->engine.cloud->server());
    // Every connection answers as the stand-in does, timing its synthesis of each sentence.
    for (int i = 0; i < 4; ++i) {
      r->voice->push(dgw::ConnectionScript{std::nullopt, [r](const std::string& text) {
                                             const auto start = Clock::now();
                                             auto replies = dv::default_answer(text);
                                             if (json::parse(text).value("t", "") == "say") {
                                               r->synthesis_ns.store((Clock::now() - start).count());
                                             }
                                             return replies;
                                           }});
    }
    const json endpoints = {{"api_base", r->engine.cloud->base_url()}};
    if (r->engine.host->invoke("sdk.set_endpoints", endpoints.dump().c_str()).status != KAVREL_SDK_OK) {
      fail("sdk.set_endpoints");
    }
    const json speak = {{"enabled", true}, {"stream", "mic"}, {"voice", {{"preset", kVoice}}}};
    if (r->engine.host->invoke("tts.speak_session", speak.dump().c_str()).status != KAVREL_SDK_OK) {
      fail("tts.speak_session: " + r->engine.host->api().last_error_text().value_or(""));
    }
    const json session = {
        {"mic_enabled", true},
        {"desktop_enabled", false},
        {"settings", {{"languages", {{"native", "de"}, {"mic_language", "en"}, {"desktop_language", "en"}}}}}};
    if (!r->engine.host->invoke("session.start", session.dump().c_str()).out ||
        !r->engine.host->wait_for_events("pipeline-ready", 1, 60s)) {
      fail("session.start");
    }
    return r;
  }();
  return *r;
}

struct Instants {
  Clock::time_point result, first;
};

// Plays the sentence and waits for its final translation and the first sample of its speech.
std::optional<Instants> one_sentence(Road& r) {
  r.engine.host->clear();
  {
    std::lock_guard lock(r.m);
    r.chunks.clear();
  }
  if (!r.pulse->play("headset", r.speech)) return std::nullopt;
  const auto limit = Clock::now() + 30s;
  while (Clock::now() < limit) {
    std::optional<Instants> t;
    for (const auto& e : r.engine.host->events_named("translation-result")) {
      const json m = json::parse(e.payload).at("message");
      if (!m.value("isFinal", false) || m.value("translatedText", "").empty()) continue;
      std::lock_guard lock(r.m);
      for (const auto& [utterance, at] : r.chunks) {
        if (utterance == m.value("utteranceId", "")) {
          t = Instants{e.at, at};
          break;
        }
      }
      break;
    }
    if (t) {
      // Wait for the rest of the utterance's speech, so the next sentence starts on a quiet worker.
      r.engine.host->wait_for_events("tts-done", 1, 10s);
      return t;
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

void BM_TranslationResultToFirstSample(benchmark::State& state) {
  Road& r = road();
  // The session's first line: the recogniser loaded by then, and the cloud voice's first sentence.
  const auto first = one_sentence(r);
  if (!first) {
    state.SkipWithError("the first sentence was not spoken");
    return;
  }
  const double first_total = std::chrono::duration<double, std::micro>(first->first - first->result).count();
  const double first_synthesis = static_cast<double>(r.synthesis_ns.load()) / 1000.0;
  double total_us = 0;
  double synthesis_us = 0;
  for (auto _ : state) {
    const auto t = one_sentence(r);
    if (!t) {
      state.SkipWithError("a sentence was not spoken");
      return;
    }
    const double total = std::chrono::duration<double, std::micro>(t->first - t->result).count();
    const double synthesis = static_cast<double>(r.synthesis_ns.load()) / 1000.0;
    total_us += total;
    synthesis_us += synthesis;
    state.SetIterationTime((total - synthesis) / 1e6);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["total_us"] = total_us / n;
  state.counters["synthesis_us"] = synthesis_us / n;
  state.counters["first_total_us"] = first_total;
  state.counters["first_synthesis_us"] = first_synthesis;
}
BENCHMARK(BM_TranslationResultToFirstSample)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
