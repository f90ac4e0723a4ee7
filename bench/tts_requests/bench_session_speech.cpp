// A translation session's piece from the voice-out service's speak call (what the pipeline does
// with a final "translation-result") to the first audio sample handed to the host, through the
// synthesis side, its worker and the stand-in's cloud voice on 127.0.0.1 over the worker's kept
// connection:
//
//   BM_TranslationToFirstSample   manual time = that wait minus the cloud voice's synthesis (the
//                                 time the stand-in spends making its answer to "say")
//
// Counters: total_us (the whole wait, synthesis included) and synthesis_us (the part taken off).
// Each iteration waits for the request's "tts-done", so the next one starts with the worker idle.
// Run pinned, e.g. taskset -c 5-6 build/bench/tts_requests/bench_session_speech.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/endpoints/endpoints.h"
#include "core/runtime/runtime.h"
#include "devcloud/voice_gateway.h"
#include "engine/auth/service_token.h"
#include "engine/tts/requests/engine_synth.h"
#include "engine/tts/worker/voice_out_worker.h"
#include "engine/tts/requests/worker_request.h"
#include "platform/audio/fake_host.h"
#include "tests/support/common/fixed_service_token.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace {

using namespace kavrel;
using Clock = std::chrono::steady_clock;
namespace dv = devcloud::voice_gateway;
namespace dgw = devcloud::tts_gateway;
namespace rq = tts::cosy::request;

constexpr const char* kVoice = "devcloud-alto";
constexpr const char* kText = "Bis bald.";

// What the host saw of the current request.
struct Seen {
  // Guards first_sample and done: the sink and the event hook write them, speak() resets and reads
  // them.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Clock::time_point> first_sample;
  bool done = false;
};

// Stamps the arrival of a piece's first audio. An empty chunk carries no sample and leaves no
// stamp, and later chunks of the same piece leave the first stamp as it is.
class TimingSink final : public rq::AudioSink {
 public:
  explicit TimingSink(Seen& seen) : seen_(seen) {}
  bool deliver(const rq::AudioChunk& chunk) override {
    if (chunk.samples.empty()) return false;
    // Read before the lock is taken, so a wait for the mutex does not count as latency.
    const auto now = Clock::now();
    std::lock_guard lock(seen_.mutex);
    if (!seen_.first_sample) seen_.first_sample = now;
    seen_.changed.notify_all();
    return false;
  }

 private:
  Seen& seen_;
};

struct Setup {
  std::optional<devcloud::testing::DevcloudHandle> cloud;
  std::shared_ptr<dgw::TtsGateway> gateway;
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<testing::FixedProvider> token = std::make_shared<testing::FixedProvider>(std::string("bench-token"));
  std::optional<testing::TempDir> dir;
  std::shared_ptr<platform::audio::FakeHost> audio_host = std::make_shared<platform::audio::FakeHost>();
  // Atomic because the script's callback writes it and the benchmark loop reads it without
  // seen.mutex. The raw tick count is later divided by 1000 to get microseconds, which relies on
  // steady_clock ticking in nanoseconds.
  std::atomic<std::int64_t> synthesis_ns{0};  // the stand-in's answer to the last "say"
  Seen seen;
  std::shared_ptr<tts::EngineSynth> synth;
  // Stays empty when construction succeeded. Otherwise the constructor returned early and synth is
  // null, so check this before calling speak().
  std::string error;

  Setup() {
    auto dc = devcloud::testing::start_devcloud();
    if (!dc) {
      error = dc.error();
      return;
    }
    cloud.emplace(std::move(*dc));
    gateway = dv::install(cloud->server());
    // Answers each message with the default replies but times only "say", so other traffic on the
    // connection cannot overwrite the figure. The span ends after text is parsed, so that small
    // cost is taken off too.
    gateway->push(dgw::ConnectionScript{std::nullopt, [this](const std::string& text) {
                                          const auto start = Clock::now();
                                          auto replies = dv::default_answer(text);
                                          if (nlohmann::json::parse(text).value("t", "") == "say") {
                                            synthesis_ns = (Clock::now() - start).count();
                                          }
                                          return replies;
                                        }});
    runtime::RuntimeOptions options;
    options.name = "bench-session-speech";
    options.worker_threads = 2;
    rt = runtime::Runtime::create(options).value();
    auth::register_service_token_provider(token);
    // A returned value is the refusal's text; no value means the override was accepted.
    if (auto refused = host::set_endpoint_override(SdkEndpoints::production())) {
      error = *refused;
      return;
    }
    auto made = testing::TempDir::create("kavrel-bench-speech-");
    if (!made) {
      error = made.error();
      return;
    }
    dir.emplace(std::move(*made));
    tts::service::VoiceSources sources;
    sources.voice_dir = dir->path() / "voice";
    sources.legacy_voice_dir = dir->path() / "legacy";
    // The preset is a file named after kVoice that holds just the four bytes "RIFF", no audio. Its
    // name has to match the PresetVoice chosen in the session settings below.
    std::filesystem::create_directories(sources.voice_dir / "presets");
    { std::ofstream(sources.voice_dir / "presets" / (std::string(kVoice) + ".wav")) << "RIFF"; }

    tts::service::WorkerEnv env;
    env.host = audio_host;
    // Opening a cable sink fails each time with NoCable; the samples measured here arrive through
    // handles.host_audio instead.
    env.open_sink = [](const std::optional<std::string>&)
        -> std::expected<std::unique_ptr<tts::voice_out::VoiceOutSink>, tts::voice_out::SinkOpenError> {
      return std::unexpected(tts::voice_out::SinkOpenError{tts::voice_out::SinkOpenError::Kind::NoCable, ""});
    };
    // This and the two settings for load and resources_usable rule out a local engine, so a
    // piece's audio has to come from the cloud voice.
    env.engine_files_ready = [](bool) { return false; };
    env.status_bits = [] { return std::uint8_t{3}; };
    env.load = [](tts::EngineKind) -> std::expected<tts::LocalEngine, std::string> {
      return std::unexpected(std::string("no local engine here"));
    };
    env.probe.resources_usable = [](tts::EngineKind) { return false; };
    tts::cloud_voice::CloudVoiceState voice;
    // A raw pointer: rt keeps ownership and must outlive the worker that uses it.
    voice.runtime = rt.get();
    voice.voice_url = cloud->ws_base_url() + dv::kPath;
    env.run_request = tts::service::request_runner(std::move(voice));

    tts::SynthHandles handles;
    handles.host_audio = std::make_shared<TimingSink>(seen);
    handles.sources = sources;
    handles.payloads.model_files_missing = [] { return false; };
    handles.payloads.runtime_library_missing = [] { return false; };
    handles.service_setup.sources = sources;
    handles.service_setup.worker = tts::service::synthesis_worker(std::move(env));
    // Setting done under the mutex keeps the wake-up from slipping between the waiter's check and
    // its sleep.
    auto hook = std::make_shared<const tts::EventHook>([this](std::string_view name, const json::Value&) {
      if (name != "tts-done") return;
      std::lock_guard lock(seen.mutex);
      seen.done = true;
      seen.changed.notify_all();
    });
    synth = tts::EngineSynth::create(hook, std::move(handles), true);
    tts::SpeakSessionSettings settings;
    settings.enabled = true;
    settings.voice = ops::PresetVoice{kVoice};
    synth->store_session_settings(settings);
  }
  ~Setup() {
    // The synth goes before the runtime, because its request runner was given rt as a raw pointer.
    synth.reset();
    rt.reset();
  }

  // Speaks one piece; the wait for its first sample, or none when it produced no audio.
  std::optional<Clock::duration> speak(std::uint64_t n) {
    {
      // Clears the previous piece's result before the new one is sent; a leftover done would end
      // the wait at once. The lock is released before speak_session, since the sink and the hook
      // take the same mutex.
      std::lock_guard lock(seen.mutex);
      seen.first_sample.reset();
      seen.done = false;
    }
    const auto start = Clock::now();
    // A set result means the piece was refused, so there is no "tts-done" to wait for.
    if (synth->speak_session(kText, "de", "utt-" + std::to_string(n), 0)) return std::nullopt;
    std::unique_lock lock(seen.mutex);
    // Waits for the end of the piece, not its first sample, and without a time limit. The returned
    // duration still stops at the first sample.
    seen.changed.wait(lock, [&] { return seen.done; });
    if (!seen.first_sample) return std::nullopt;
    return *seen.first_sample - start;
  }
};

// Built on the first call and shared by later runs of the benchmark function, which the library
// may call several times while it settles the iteration count.
Setup& setup() {
  static Setup s;
  return s;
}

void BM_TranslationToFirstSample(benchmark::State& st) {
  Setup& s = setup();
  if (!s.error.empty()) {
    st.SkipWithError(s.error.c_str());
    return;
  }
  std::uint64_t n = 0;
  // Runs before the timed loop, so the cost of connecting stays out of the averages.
  if (!s.speak(n++)) {  // opens the kept connection
    st.SkipWithError("the warm-up piece produced no audio");
    return;
  }
  double total_us = 0;
  double synthesis_us = 0;
  for (auto _ : st) {
    auto waited = s.speak(n++);
    if (!waited) {
      st.SkipWithError("a piece produced no audio");
      return;
    }
    const double total = std::chrono::duration<double, std::micro>(*waited).count();
    // speak() returned after the piece ended, so this holds the latest "say" answer and no new
    // piece is under way to change it.
    const double synthesis = static_cast<double>(s.synthesis_ns.load()) / 1000.0;
    total_us += total;
    synthesis_us += synthesis;
    // Expects seconds. A wait of 5200 us with 4700 us of synthesis gives 500 us, passed as 0.0005;
    // 900 us with 1000 us would be negative and is held at 0.
    st.SetIterationTime(std::max(total - synthesis, 0.0) / 1e6);
  }
  // kAvgIterations divides the sum by the iteration count: 15600 us over 3 pieces is shown as
  // 5200.
  st.counters["total_us"] = benchmark::Counter(total_us, benchmark::Counter::kAvgIterations);
  st.counters["synthesis_us"] = benchmark::Counter(synthesis_us, benchmark::Counter::kAvgIterations);
}

// UseManualTime makes the library report the values given to SetIterationTime instead of its own
// clock around the loop body.
BENCHMARK(BM_TranslationToFirstSample)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
