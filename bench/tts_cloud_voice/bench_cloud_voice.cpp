// One short sentence spoken with the cloud voice client against the stand-in's
// cloud voice on 127.0.0.1 (its audio: 10 ms of tone per character):
//
//   BM_SentenceOnKeptConnection   "say" to "end" on the connection the state keeps
//   BM_SentenceOnNewConnection    the same with a connect, "hello" and "ready" first
//   BM_SentenceWithCancelCheck    the kept connection, with a cancellation check
//                                 answered on the calling thread after every message
//
//   BM_FirstSentencesOfTheRealVoice  a stand-in started afresh with the Piper voice that make run
//                                 gives its cloud voice; its first and second sentence on one
//                                 connection (manual time: the first's wait for its audio)
//
// Counter first_audio_ms: the client's own measure of the first frame's wait; in
// BM_FirstSentencesOfTheRealVoice first_ms and second_ms are that of each sentence.
// The kept connection's saving is New - Kept per sentence.
// Run pinned, e.g. taskset -c 5 build/bench/tts_cloud_voice/bench_cloud_voice.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/runtime.h"
#include "engine/auth/service_token.h"
#include "engine/tts/cloud_voice/client.h"
#include "tests/support/common/fixed_service_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace {

using namespace kavrel;
namespace cv = kavrel::tts::cloud_voice;

constexpr const char* kText = "A short line.";

struct Setup {
  std::optional<devcloud::testing::DevcloudHandle> cloud;
  std::unique_ptr<runtime::Runtime> rt;
  std::string url;
  std::string error;
  // The registry holds its providers weakly.
  std::shared_ptr<testing::FixedProvider> token = std::make_shared<testing::FixedProvider>(std::string("bench-token"));

  Setup() {
    auto dc = devcloud::testing::start_devcloud();
    if (!dc) {
      error = dc.error();
      return;
    }
    cloud.emplace(std::move(*dc));
    runtime::RuntimeOptions options;
    options.name = "bench-cloudvoice";
    options.worker_threads = 2;
    rt = runtime::Runtime::create(options).value();
    auth::register_service_token_provider(token);
    url = cloud->ws_base_url() + "/v1/voice";
  }

  cv::CloudVoiceState state() const {
    cv::CloudVoiceState s;
    s.runtime = rt.get();
    s.voice_url = url;
    return s;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

bool spoke(benchmark::State& st, const cv::CloudVoiceOutcome& outcome, double& first_audio) {
  if (auto* spoken = std::get_if<cv::Spoken>(&outcome)) {
    first_audio += static_cast<double>(spoken->first_audio_ms);
    return true;
  }
  st.SkipWithError(std::holds_alternative<cv::NotSpoken>(outcome) ? std::get<cv::NotSpoken>(outcome).reason.c_str()
                                                                   : "cancelled");
  return false;
}

void run(benchmark::State& st, bool keep, const cv::CancelCheck& check) {
  Setup& s = setup();
  if (!s.error.empty()) {
    st.SkipWithError(s.error.c_str());
    return;
  }
  auto state = s.state();
  double first_audio = 0;
  if (keep && !spoke(st, cv::speak(state, kText, "en", "devcloud-alto", 1, check), first_audio)) return;
  first_audio = 0;
  for (auto _ : st) {
    if (!keep) state = s.state();
    if (!spoke(st, cv::speak(state, kText, "en", "devcloud-alto", 1, check), first_audio)) return;
  }
  st.counters["first_audio_ms"] = benchmark::Counter(first_audio, benchmark::Counter::kAvgIterations);
  st.SetItemsProcessed(st.iterations());
}

void BM_SentenceOnKeptConnection(benchmark::State& st) { run(st, true, {}); }
void BM_SentenceOnNewConnection(benchmark::State& st) { run(st, false, {}); }
void BM_SentenceWithCancelCheck(benchmark::State& st) {
  run(st, true, [] { return false; });
}

// A chat line's length, spoken twice: the model's time differs by the sentence, not by its place.
constexpr const char* kChatLine = "Wir verteidigen die Basis, bis ihr zur\u00fcck seid.";

void BM_FirstSentencesOfTheRealVoice(benchmark::State& st) {
  Setup& s = setup();
  if (!s.error.empty()) {
    st.SkipWithError(s.error.c_str());
    return;
  }
  const std::filesystem::path model = std::filesystem::path(KAVREL_DEPS_DIR) / "real-models" / "piper-en-us-ljspeech";
  std::error_code missing;
  if (!std::filesystem::is_regular_file(model / "model.onnx", missing)) {
    st.SkipWithError("no real voice under .deps/real-models (run scripts/bootstrap)");
    return;
  }
  double first_ms = 0, second_ms = 0;
  for (auto _ : st) {
    devcloud::testing::DevcloudOptions options;
    options.server.voice_model.emplace().model_dir = model;
    auto cloud = devcloud::testing::start_devcloud(std::move(options));
    if (!cloud) {
      st.SkipWithError(cloud.error().c_str());
      return;
    }
    cv::CloudVoiceState state = s.state();
    state.voice_url = cloud->ws_base_url() + "/v1/voice";
    double first = 0, second = 0;
    if (!spoke(st, cv::speak(state, kChatLine, "de", "devcloud-alto", 1, {}), first)) return;
    if (!spoke(st, cv::speak(state, kChatLine, "de", "devcloud-alto", 1, {}), second)) return;
    st.SetIterationTime(first / 1000.0);
    first_ms += first;
    second_ms += second;
  }
  st.counters["first_ms"] = benchmark::Counter(first_ms, benchmark::Counter::kAvgIterations);
  st.counters["second_ms"] = benchmark::Counter(second_ms, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_SentenceOnKeptConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SentenceOnNewConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SentenceWithCancelCheck)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FirstSentencesOfTheRealVoice)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
