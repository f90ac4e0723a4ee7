// The engine's status services: provenance of finals, the "asr" diagnostics,
// the backend override and the Qwen keep-alive, on the real runtimes with the
// generated models (Silero VAD, sherpa-onnx).

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log/init.h"
#include "core/log/log.h"
#include "engine/asr/engine/asr_engine.h"
#include "engine/asr/vad/silero_vad.h"
#include "tests/engine/asr/vad/vad_test_support.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/models/recognizer_configs.h"
#include "tests/support/models/test_models.h"

namespace kavrel::asr::engine {
namespace {

// Runs the engine's status reporting in two layers: plain table tests of the label helpers, then
// fixture tests that drive a real engine with small generated models. Each fixture test builds its
// engine from a stream-to-model table, loads recognizers through preload_models or a first
// process_chunk, and then reads provenance, diagnostics or stream status. A stream's recognizer
// and its pipeline come into being separately, so several checks rely on whether a chunk has been
// fed yet. The override test also captures log lines, and the keep-alive test counts owners of the
// shared Qwen runtime to see threads start and end.
constexpr const char* kStreamingId = "streaming_zipformer_en_int8";
constexpr const char* kTransducerId = "zipformer_ja_int8";
constexpr const char* kCtcId = "fast_conformer_de_int8";
constexpr std::size_t kChunkSamples = 320;  // 20 ms at 16 kHz

// An id outside the three constants yields nullopt. The tests use that on purpose: "missing" gives
// a stream an entry without a recognizer, and "qwen-local" has no sherpa configuration here.
std::optional<SherpaModelConfig> status_model(std::string_view id) {
  if (id == kStreamingId) return test::generated_transducer(test::test_model_dir("zipformer2_streaming"), kStreamingId, true);
  if (id == kTransducerId) return test::generated_transducer(test::test_model_dir("offline_transducer"), kTransducerId, false);
  if (id == kCtcId) return test::generated_ctc(test::test_model_dir("nemo_ctc"), kCtcId);
  return std::nullopt;
}

// Each call of the returned factory loads its own detector, with thresholds taken from the
// pipeline profile. A load error is flattened to its message because the factory's error type is a
// string.
VadFactory status_silero() {
  return [](const stream::PipelineProfile& p) -> std::expected<std::unique_ptr<VoiceActivityDetector>, std::string> {
    VadSettings s{p.vad_threshold, p.vad_min_speech_ms, p.vad_min_silence_ms, p.vad_max_speech_s, false};
    auto vad = SileroVad::load(test::silero_v5_model(), s);
    if (!vad) return std::unexpected(vad.error().to_asr_error().message());
    return std::unique_ptr<VoiceActivityDetector>(std::move(*vad));
  };
}

// An engine whose streams get the models of a fixed table.
std::unique_ptr<PipelineAsrEngine> engine_for(std::map<std::uint32_t, std::string> models,
                                              std::shared_ptr<stream::ModelSelector> selector = nullptr) {
  PipelineAsrEngine::Config config;
  config.selector = std::move(selector);
  config.runtime = test::sherpa_runtime();
  config.models.resolve = status_model;
  // The list of available models is empty, so a stream's model has to come from the chooser table
  // or the selector.
  config.models.available = [] { return std::vector<SherpaModelConfig>{}; };
  // The table is moved into the closure, so the engine keeps it after engine_for returns. A stream
  // that is not in the table gets nullopt, which is the answer for every stream when the table is
  // empty.
  config.chooser = [models = std::move(models)](std::uint32_t stream) -> std::optional<std::string> {
    auto it = models.find(stream);
    return it == models.end() ? std::nullopt : std::optional<std::string>{it->second};
  };
  config.vad = status_silero();
  config.transcript_filter.repetition_checks = false;  // the generated models babble
  return std::make_unique<PipelineAsrEngine>(std::move(config));
}

const std::vector<float>& status_speech() {
  // The clip is built once and shared by the tests that need speech. A failed build is cached too,
  // as an empty vector, and reports its failure only on the first call; that is why each caller
  // asserts that the audio is not empty.
  static const std::vector<float> audio = [] {
    auto clip = test::speech_between_silences(0.5, 1.5);
    if (!clip) {
      ADD_FAILURE() << clip.error();
      return std::vector<float>{};
    }
    // A member of a local is not moved implicitly on return, so without std::move the samples
    // would be copied.
    return std::move(clip->audio);
  }();
  return audio;
}

// Every result of feeding `audio` in 20 ms chunks, then of closing the stream.
std::vector<StreamResult> feed_and_close(PipelineAsrEngine& engine, std::uint32_t stream,
                                         std::span<const float> audio) {
  std::vector<StreamResult> out;
  for (std::size_t at = 0; at < audio.size(); at += kChunkSamples) {
    // The minimum keeps the last subspan inside the audio: 1000 samples are fed as 320, 320, 320
    // and 40. A chunk that yields no result adds nothing to the list.
    if (auto r = engine.process_chunk(stream, audio.subspan(at, std::min(kChunkSamples, audio.size() - at)))) {
      out.push_back(std::move(*r));
    }
  }
  // Speech still pending when the audio runs out can only surface here, so leaving this call out
  // could lose the last final.
  if (auto r = engine.finalize_stream(stream)) out.push_back(std::move(*r));
  return out;
}

TEST(AsrStatusRules, ModeLabelOfModelLists) {
  // The resolver knows just two ids. The cases below therefore show that "qwen-local" counts as
  // offline without being resolved, while any other unresolved id is skipped: {"unknown", "live"}
  // is "streaming", and {"unknown"} alone has no label.
  const ConfigResolver resolve = [](std::string_view id) -> std::optional<SherpaModelConfig> {
    if (id != "live" && id != "batch") return std::nullopt;
    SherpaModelConfig c;
    c.id = std::string{id};
    c.streaming = id == "live";
    return c;
  };
  struct Case {
    std::vector<std::string> ids;
    std::optional<std::string> label;
  };
  const std::vector<Case> cases = {
      {{"live"}, "streaming"},
      {{"batch"}, "offline"},
      {{"live", "batch"}, "mixed"},
      {{"qwen-local"}, "offline"},
      {{"qwen-local", "live"}, "mixed"},
      {{"unknown"}, std::nullopt},
      {{"unknown", "live"}, "streaming"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mode_label(c.ids, resolve), c.label) << ::testing::PrintToString(c.ids);
  }
}

TEST(AsrStatusRules, RecognizerLabelListKeepsWithinSixtyFourBytes) {
  const std::string a40(40, 'a'), b30(30, 'b'), c10(10, 'c'), x64(64, 'x'), z65(65, 'z'), d32(32, 'd'), e32(32, 'e');
  struct Case {
    const char* what;
    std::vector<std::string> labels;
    std::optional<std::string> joined;
  };
  // Labels are taken in order, and one that would push the text past 64 bytes is skipped without
  // ending the list. Two labels of 32 need 32 + 1 + 32 = 65 bytes, so only the first stays. With
  // 40, 30 and 10, the second would make 71 and is dropped, then the third fits at 40 + 1 + 10 =
  // 51. When no label fits the result is nullopt, not an empty string.
  const std::vector<Case> cases = {
      {"all fit", {"a", "b"}, "a,b"},
      {"exactly 64 bytes", {x64}, x64},
      {"one too long alone", {z65}, std::nullopt},
      {"nothing", {}, std::nullopt},
      {"the comma counts", {d32, e32}, d32},
      {"a later shorter label still fits", {a40, b30, c10}, a40 + "," + c10},
      {"a long first label leaves room for the rest", {z65, "k", "m"}, "k,m"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_recognizer_labels(c.labels), c.joined) << c.what;
}

class AsrStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running. The AsrStatusRules tests do not use
    // this fixture, so they still run without the runtime.
    if (test::sherpa_runtime().path.empty()) GTEST_SKIP() << "sherpa-onnx is not available";
  }
};

TEST_F(AsrStatus, DiagnosticsListRecognizersThatProducedText) {
  // Streams 2 and 3 share one model to show that it is listed once, and stream 4 names a model
  // that does not resolve.
  auto engine = engine_for({{0, kCtcId}, {1, kStreamingId}, {2, kTransducerId}, {3, kTransducerId}, {4, "missing"}});
  const std::vector<std::uint32_t> streams = {0, 1, 2, 3, 4};
  engine->preload_models(streams);
  // These assertions must come before the labels are read, because the lines below dereference
  // optionals.
  ASSERT_TRUE(engine->has_recognizer(0) && engine->has_recognizer(1) && engine->has_recognizer(2));
  ASSERT_FALSE(engine->has_recognizer(4));
  const std::string ctc = *engine->recognizer_label(0), live = *engine->recognizer_label(1),
                    offline = *engine->recognizer_label(2);

  // Nobody has produced text: every loaded recognizer counts (the one without
  // a recognizer never does), each model once, in id order.
  auto d = engine->diagnostics();
  // The order follows the model ids: "fast_conformer…", "streaming_zipformer…", "zipformer…". The
  // expected text goes through join_recognizer_labels as well, so the 64-byte limit applies
  // equally to both sides.
  const std::vector<std::string> all = {ctc, live, offline};
  EXPECT_EQ(d.asr_model_id, join_recognizer_labels(all));
  EXPECT_EQ(d.asr_mode, "mixed");
  EXPECT_EQ(d.vad_engine, std::nullopt) << "no stream pipeline yet";

  // Blank text does not count; real text narrows the list to its recognizers.
  engine->note_result_text(2, " \t ");
  EXPECT_EQ(engine->diagnostics().asr_model_id, join_recognizer_labels(all));
  // Both streams that now have text use the offline transducer, so the list shrinks to one label
  // and the mode changes from "mixed" to "offline".
  engine->note_result_text(2, "konnichiwa");
  engine->note_result_text(3, "mata");
  d = engine->diagnostics();
  EXPECT_EQ(d.asr_model_id, offline);
  EXPECT_EQ(d.asr_mode, "offline");
  EXPECT_EQ(d.asr_backend, std::nullopt);

  (void)engine->process_chunk(1, std::vector<float>(kChunkSamples, 0.0F));
  d = engine->diagnostics();
  // The silent chunk gave stream 1 a pipeline, and with it a detector to report. Preloading alone
  // had left this field empty.
  EXPECT_EQ(d.vad_engine, "silero");

  // Nothing on this machine answers for video memory, GPU gates or a bundle;
  // the session status still carries every key.
  const json::Value v = json::to_value(d);
  for (const char* key : {"gpu_vram_free_mb", "gpu_vram_total_mb", "asr_model_id", "gpu_gates", "gpu_adapter",
                          "bundle_migration", "qwen_decode_stages", "qwen_prefix_trim", "qwen_cloud_route",
                          "vad_engine", "asr_mode", "asr_avg_latency_ms", "asr_calls", "asr_empty_transcripts",
                          "asr_hallucination_filtered", "audio_duration_ms", "asr_backend", "gpu_vram_backend"}) {
    EXPECT_TRUE(v.contains(key)) << key;
  }
  // The loop proves that the 18 named keys exist; the size proves that there are no others. A new
  // status field has to be added to both.
  EXPECT_EQ(v.size(), 18U);
  // A value that is not known is written as JSON null under its key, so a reader can tell it from
  // a key that was dropped.
  EXPECT_TRUE(v["gpu_vram_free_mb"].is_null());
  EXPECT_TRUE(v["gpu_vram_backend"].is_null());
  EXPECT_EQ(v["gpu_gates"], "unavailable");
  EXPECT_EQ(v["asr_model_id"], offline);
  EXPECT_EQ(v["vad_engine"], "silero");
}

TEST_F(AsrStatus, ProvenanceOfSherpaQwenAndMissingRecognizers) {
  auto engine = engine_for({{0, kStreamingId}, {1, "qwen-local"}, {2, "missing"}});
  // Stream 1 is left out so that its entry is created later by process_chunk. Stream 2 is
  // preloaded and so has an entry without a recognizer, unlike stream 7, which has no entry at
  // all.
  const std::vector<std::uint32_t> streams = {0, 2};
  engine->preload_models(streams);

  auto sherpa = engine->recognizer_provenance(0);
  ASSERT_TRUE(sherpa);
  EXPECT_EQ(sherpa->model_id, kStreamingId);
  ASSERT_TRUE(sherpa->bookkeeping);
  EXPECT_FALSE(sherpa->bookkeeping->decoding_method.empty());
  EXPECT_EQ(sherpa->mode_label, "streaming");
  // Stream 0 has been preloaded but not fed, so there is no detector to name.
  EXPECT_EQ(sherpa->vad_engine, std::nullopt);
  EXPECT_EQ(sherpa->qwen_backend_model, std::nullopt);

  EXPECT_EQ(engine->recognizer_provenance(2), std::nullopt) << "a placeholder without a recognizer";
  EXPECT_EQ(engine->recognizer_provenance(7), std::nullopt) << "no entry";

  (void)engine->process_chunk(1, std::vector<float>(kChunkSamples, 0.0F));
  auto qwen = engine->recognizer_provenance(1);
  ASSERT_TRUE(qwen);
  EXPECT_EQ(qwen->model_id, "qwen-local");
  EXPECT_EQ(qwen->bookkeeping, std::nullopt);
  EXPECT_EQ(qwen->mode_label, "offline");
  // The chunk just fed built the pipeline, so the detector is known here even though no Qwen
  // backend is installed.
  EXPECT_EQ(qwen->vad_engine, "silero");
  EXPECT_EQ(qwen->qwen_backend_model, std::nullopt) << "no Qwen3-ASR backend is installed";
  EXPECT_FALSE(engine->qwen_runtime()->has_backend());

  // The diagnostics list "qwen-local" by its generic label and name no backend.
  const auto d = engine->diagnostics();
  ASSERT_TRUE(d.asr_model_id);
  EXPECT_NE(d.asr_model_id->find("qwen-local"), std::string::npos);
  // The streaming model of stream 0 and the offline "qwen-local" of stream 1 both count, because
  // no stream has produced text yet.
  EXPECT_EQ(d.asr_mode, "mixed");
  EXPECT_EQ(d.asr_backend, std::nullopt);
}

TEST_F(AsrStatus, FinalsCarryProvenanceOnlyWhenAsked) {
  const auto& speech = status_speech();
  ASSERT_FALSE(speech.empty());
  auto engine = engine_for({{0, kTransducerId}});
  const std::vector<std::uint32_t> streams = {0};
  engine->preload_models(streams);

  // Plays the same clip through the same engine and stream on each call, so the attach flag is the
  // only setting that differs between the two passes.
  auto finals_with_provenance = [&] {
    std::size_t finals = 0, with = 0;
    for (const StreamResult& r : feed_and_close(*engine, 0, speech)) {
      if (!r.is_final) continue;
      ++finals;
      if (r.provenance) {
        ++with;
        EXPECT_EQ(r.provenance->model_id, kTransducerId);
        EXPECT_EQ(r.provenance->mode_label, "offline");
        EXPECT_EQ(r.provenance->vad_engine, "silero");
      }
    }
    return std::pair{finals, with};
  };
  const auto [plain_finals, plain_with] = finals_with_provenance();
  // Without at least one final the provenance checks would pass on nothing: zero of zero would
  // also compare equal in the second pass.
  EXPECT_GT(plain_finals, 0U);
  EXPECT_EQ(plain_with, 0U);

  // The flag is set on an engine that has already been used, so it has to take effect without a
  // rebuild.
  engine->set_attach_provenance(true);
  const auto [finals, with] = finals_with_provenance();
  EXPECT_GT(finals, 0U);
  EXPECT_EQ(with, finals);
}

// The log callback appends under the mutex, since engine work on other threads may log while the
// test reads. matching returns copies, so its result stays valid after the lock is released.
struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> matching(std::string_view needle) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

TEST_F(AsrStatus, BackendOverrideSetsForceLocalAndRebuildsEveryStream) {
  LogLines log_lines;
  log::LogOptions options;
  options.to_stderr = false;
  options.callback = [&](log::Level, std::string_view text) {
    std::lock_guard lock(log_lines.mutex);
    log_lines.lines.emplace_back(text);
  };
  options.filter_env = "KAVREL_STATUS_TEST_LOG";
  ASSERT_TRUE(log::init(options).has_value());
  // The callback refers to log_lines, so logging must stop before that object goes away. Locals
  // are destroyed in reverse order: the engine first, then this guard, then log_lines.
  struct Shutdown {
    ~Shutdown() { log::shutdown(); }
  } shutdown_log;

  auto selector = std::make_shared<stream::ModelSelector>("en", std::vector<std::string>{kStreamingId});
  auto engine = engine_for({}, selector);
  // Read once, before any override, and expected in the log line of every case: the override does
  // not change which model is named for the microphone.
  const std::string mic_model = selector->stream_backend(0).value_or(std::string{PipelineAsrEngine::kOverrideDefaultModel});
  (void)engine->process_chunk(0, std::vector<float>(kChunkSamples, 0.0F));
  (void)engine->process_chunk(1, std::vector<float>(kChunkSamples, 0.0F));
  // Builds must have settled before the loop takes its first count of started builds.
  engine->wait_for_builds();

  struct Case {
    const char* backend;
    bool force_local;
  };
  // "sherpa-local" appears on both sides of the empty override to show that the flag is set,
  // cleared and set again. "Sherpa-Local" shows that the comparison is case-sensitive. The last
  // two cases both leave the flag false, yet each still causes a rebuild.
  const std::vector<Case> cases = {
      {"sherpa-local", true}, {"", false}, {"sherpa-local", true}, {"Sherpa-Local", false}, {"qwen-local", false}};
  for (const Case& c : cases) {
    // The chunk fed at the end of each round recreates the pipeline, so this holds again and the
    // drop can be observed for the next case.
    ASSERT_TRUE(engine->stream_status(0)) << c.backend;
    const auto builds = engine->builds_started();
    engine->set_backend_override(c.backend);
    engine->wait_for_builds();
    EXPECT_EQ(selector->force_local(), c.force_local) << c.backend;
    EXPECT_EQ(engine->builds_started(), builds + 2) << "both registered streams are requested again: " << c.backend;
    EXPECT_FALSE(engine->stream_status(0)) << "the stream pipelines are dropped: " << c.backend;
    // The trailing " (" closes the backend name, so the empty override matches only its own line.
    // "sherpa-local" is logged twice, which is why the newest match is the one examined.
    const auto lines = log_lines.matching(std::string{"[ASR] Backend override: "} + c.backend + " (");
    ASSERT_FALSE(lines.empty()) << c.backend;
    EXPECT_NE(lines.back().find(std::string{"(force_local="} + (c.force_local ? "true" : "false") + "), mic=" +
                                mic_model + ", desktop="),
              std::string::npos)
        << lines.back();
    (void)engine->process_chunk(0, std::vector<float>(kChunkSamples, 0.0F));
  }
}

TEST_F(AsrStatus, KeepAliveStartsOneThreadPerSessionStartAndEndsWithTheEngine) {
  const auto& speech = status_speech();
  ASSERT_FALSE(speech.empty());
  auto engine = engine_for({{0, kTransducerId}});
  const std::vector<std::uint32_t> streams = {0};
  engine->preload_models(streams);
  (void)feed_and_close(*engine, 0, speech);
  // The counters must be above zero first, or the later check that a session start clears them
  // would prove nothing.
  ASSERT_GT(engine->diagnostics().asr_calls, 0U);

  // Threads are counted through ownership: each keep-alive thread holds one reference to the
  // runtime, so a change in use_count shows a thread starting or ending. Keeping another copy in
  // this test would shift every expected count.
  const auto runtime = engine->qwen_runtime();
  ASSERT_EQ(runtime.use_count(), 2) << "the engine and this test";
  EXPECT_FALSE(engine->background_swap_mode());
  EXPECT_FALSE(runtime->session_started());

  engine->spawn_keepalive(true);
  EXPECT_TRUE(engine->background_swap_mode());
  EXPECT_TRUE(runtime->session_started());
  EXPECT_EQ(qwen::current_runtime(), runtime);
  const auto d = engine->diagnostics();
  EXPECT_EQ(d.asr_calls, 0U) << "a session start clears the counters";
  EXPECT_EQ(d.audio_duration_ms, 0U);
  EXPECT_EQ(runtime.use_count(), 3) << "plus one keep-alive thread";

  engine->spawn_keepalive(true);
  EXPECT_EQ(runtime.use_count(), 3) << "a second start while set starts no thread";

  // The thread wakes once a second; it ends at the first wake that finds the flag clear.
  const auto wait_for_count = [&](long count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (runtime.use_count() > count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return runtime.use_count();
  };
  engine->spawn_keepalive(false);
  EXPECT_FALSE(engine->background_swap_mode());
  // This wait has to finish before the flag is set again. Otherwise the old thread could wake to a
  // set flag and carry on, and the next count would be 4 instead of 3.
  EXPECT_EQ(wait_for_count(2), 2) << "a cleared flag ends its keep-alive thread";

  engine->spawn_keepalive(true);
  EXPECT_EQ(runtime.use_count(), 3) << "each clear-to-set change starts one thread";

  // The flag is still set here, so it is the engine's destruction that ends the thread. The one
  // remaining reference is this test's own.
  engine.reset();
  EXPECT_EQ(wait_for_count(1), 1) << "the keep-alive threads end once the engine is gone";
}

}  // namespace
}  // namespace kavrel::asr::engine
