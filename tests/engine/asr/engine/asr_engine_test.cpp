// The recognition engine end to end: Silero VAD, sherpa-onnx with the
// generated models (they say nonsense; the tests check the mechanics),
// espeak-ng speech fed in 20 ms chunks as the audio router feeds it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/asr/engine/asr_engine.h"
#include "core/runtime/thread_name.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/vad/silero_vad.h"
#include "tests/engine/asr/qwen/scripted_backend.h"
#include "tests/engine/asr/vad/vad_test_support.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/recognizer_configs.h"

namespace kavrel::asr::engine {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kChunk = 320;  // 20 ms at 16 kHz
constexpr std::uint32_t kDesktop = 1;

struct Fixture {
  fs::path models;
  std::vector<float> speech;  // silence, a sentence, silence
};

const Fixture& fixture() {
  static const Fixture* instance = [] {
    auto* f = new Fixture();
    // This build's generated models, read only: a test that breaks files copies them first.
    f->models = fs::path{KAVREL_TEST_MODELS_DIR};
    auto clip = test::speech_between_silences(0.5, 1.5);
    if (!clip) {
      ADD_FAILURE() << clip.error();
      return f;
    }
    f->speech = std::move(clip->audio);
    return f;
  }();
  return *instance;
}

constexpr const char* kStreaming = "streaming_zipformer_en_int8";
constexpr const char* kTransducer = "zipformer_ja_int8";
constexpr const char* kCtc = "fast_conformer_de_int8";
constexpr const char* kWords = "streaming_zipformer_words_en_int8";

// The catalogue of the generated models; `root` lets a test point one id elsewhere.
std::optional<SherpaModelConfig> generated_model(std::string_view id, const fs::path& root) {
  if (id == kStreaming) return test::generated_transducer(root / "zipformer2_streaming", kStreaming, true);
  if (id == kTransducer) return test::generated_transducer(root / "offline_transducer", kTransducer, false);
  if (id == kCtc) return test::generated_ctc(root / "nemo_ctc", kCtc);
  if (id == kWords) {
    // Its pieces are encoded through the BPE vocabulary beside tokens.txt, as the catalogue sets it up.
    auto c = test::generated_transducer(root / "zipformer2_words", kWords, true);
    auto& p = std::get<TransducerParams>(c.params);
    p.bpe_vocab = (root / "zipformer2_words" / "bpe.vocab").string(), p.modeling_unit = "bpe";
    return c;
  }
  return std::nullopt;
}

VadFactory silero_factory() {
  return [](const stream::PipelineProfile& p) -> std::expected<std::unique_ptr<VoiceActivityDetector>, std::string> {
    VadSettings s{p.vad_threshold, p.vad_min_speech_ms, p.vad_min_silence_ms, p.vad_max_speech_s, false};
    auto vad = SileroVad::load(test::silero_v5_model(), s);
    if (!vad) return std::unexpected(vad.error().to_asr_error().message());
    return std::unique_ptr<VoiceActivityDetector>(std::move(*vad));
  };
}

// Collects the host events the engine emits.
class RecordingSink final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string{name}, payload);
  }
  std::vector<std::pair<std::string, json::Value>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events, {});
  }
  std::vector<std::pair<std::string, json::Value>> events;

 private:
  std::mutex mutex_;
};

struct Harness {
  explicit Harness(std::string model, fs::path root = fixture().models, runtime::Runtime* tasks = nullptr,
                   std::shared_ptr<stream::ModelSelector> selector = nullptr)
      : model_id(std::make_shared<std::string>(std::move(model))), root(std::move(root)) {
    PipelineAsrEngine::Config config;
    config.runtime = test::sherpa_runtime();
    config.models.resolve = [r = this->root](std::string_view id) { return generated_model(id, r); };
    config.models.available = [] { return std::vector<SherpaModelConfig>{}; };
    config.chooser = [m = model_id](std::uint32_t) { return std::optional<std::string>{*m}; };
    config.vad = silero_factory();
    // The generated models babble repeated pieces, which the repetition checks
    // would reject as hallucination; the length and punctuation rules stay on.
    config.transcript_filter.repetition_checks = false;
    config.tasks = tasks;
    config.selector = std::move(selector);
    engine = std::make_unique<PipelineAsrEngine>(std::move(config));
    engine->set_event_sink(sink);
  }

  // Interims are paced on the clock, so `real_time` feeds the chunks as a
  // capture device delivers them; finals need no pacing. A chunk never comes
  // sooner than the length of the one before it, also after a late one: the
  // first chunk builds the recognizer, which can take seconds on a loaded
  // machine, and catching up by feeding the backlog at once would squeeze the
  // utterance into less time than one interim interval.
  std::vector<StreamResult> feed(std::uint32_t stream, std::span<const float> audio, bool real_time = false) {
    std::vector<StreamResult> out;
    auto due = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < audio.size(); at += kChunk) {
      const auto n = std::min(kChunk, audio.size() - at);
      if (real_time) {
        std::this_thread::sleep_until(due);
        due = std::max(due, std::chrono::steady_clock::now()) + std::chrono::microseconds(n * 1'000'000 / 16'000);
      }
      if (auto r = engine->process_chunk(stream, audio.subspan(at, n))) out.push_back(std::move(*r));
    }
    return out;
  }

  std::shared_ptr<std::string> model_id;
  fs::path root;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<PipelineAsrEngine> engine;
};

std::size_t count_finals(const std::vector<StreamResult>& rs) {
  return static_cast<std::size_t>(std::count_if(rs.begin(), rs.end(), [](const auto& r) { return r.is_final; }));
}

bool logged(const testing::CapturedLog& log, std::string_view text) {
  const auto lines = log.snapshot();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
}

std::vector<std::string> statuses_of(std::vector<std::pair<std::string, json::Value>> events) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : events) {
    out.push_back(name == "pipeline-init-status" ? payload["status"].get<std::string>() : name);
  }
  return out;
}

TEST(AsrEngine, SpeechYieldsInterimsAndOneFinalWithEveryController) {
  const auto& f = fixture();
  ASSERT_FALSE(f.speech.empty());
  const struct {
    const char* model;
    const char* label;
    std::uint8_t backend_kind;
  } cases[] = {
      {kStreaming, "streaming_zipformer_en (int8, cpu)", 0},  // online controller
      {kTransducer, "zipformer_ja (int8, cpu)", 0},           // offline controller
      {kCtc, "fast_conformer_de (int8, cpu)", 2},             // offline controller, CTC
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Harness h(c.model);
    auto results = h.feed(kDesktop, f.speech, true);
    ASSERT_TRUE(h.engine->has_recognizer(kDesktop));
    EXPECT_EQ(h.engine->recognizer_label(kDesktop), c.label);
    EXPECT_EQ(h.engine->builds_started(), 1u);
    EXPECT_EQ(count_finals(results), 1u);
    ASSERT_FALSE(results.empty());
    EXPECT_TRUE(results.back().is_final);
    EXPECT_FALSE(results.back().text.empty());
    EXPECT_GE(results.size(), 2u) << "interims before the final";
    for (const auto& r : results) {
      EXPECT_EQ(r.stream, kDesktop);
      EXPECT_EQ(r.backend_kind, c.backend_kind);
      EXPECT_FALSE(r.text.empty());
    }
    // The first build reported loading and ready, and nothing else.
    auto events = h.sink->take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second["status"], "loading");
    EXPECT_EQ(events[1].second["status"], "ready");
    EXPECT_EQ(events[1].second["component"], "asr-recognizer");
    EXPECT_FALSE(h.engine->stream_status(kDesktop)->in_speech);
  }
}

// The words model hears "enemy team" with "enemy jungler" a little behind; a
// hotword on "jungler" tips the search. Dictionaries export their phrases
// upper-cased and the model's pieces are lower-case: the engine writes the
// phrases in the table's case, or the hotword would change nothing.
TEST(AsrEngine, AHotwordChangesWhatTheRecognizerHears) {
  const auto& f = fixture();
  ASSERT_FALSE(f.speech.empty());
  const struct {
    const char* hotwords;
    const char* heard;
  } cases[] = {
      {nullptr, "enemy team pushing"},
      {"JUNGLER :2.0\n", "enemy jungler pushing"},
      {"ENEMY TEAM :2.0\nJUNGLER :2.0\n", "enemy team pushing"},  // the boosted pair holds its place
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hotwords ? c.hotwords : "no hotwords");
    testing::CapturedLog log(log::Level::info);
    Harness h(kWords);
    if (c.hotwords) {
      EXPECT_TRUE(h.engine->apply_hotword_biasing("en", std::make_shared<const std::string>(c.hotwords)));
    }
    const auto results = h.feed(kDesktop, f.speech, true);
    ASSERT_EQ(count_finals(results), 1u);
    EXPECT_TRUE(results.back().text.starts_with(c.heard)) << results.back().text;
    EXPECT_EQ(logged(log, "[HOTWORD] en: hotwords lower-cased for the " + std::string{kWords} + " symbol table"),
              c.hotwords != nullptr);
  }
}

TEST(AsrEngine, ModelSwitchBuildsOnceAndTheNextUtteranceUsesTheNewRecognizer) {
  const auto& f = fixture();
  Harness h(kStreaming);
  const std::span<const float> speech{f.speech};
  // Half an utterance on the streaming model, then the selector switches.
  auto first = h.feed(kDesktop, speech.first(speech.size() / 2));
  ASSERT_TRUE(h.engine->stream_status(kDesktop)->in_speech);
  *h.model_id = kCtc;
  auto rest = h.feed(kDesktop, speech.subspan(speech.size() / 2));
  // One build for the switch, not one per chunk; the utterance that was under
  // way closed on the old recognizer, and the new one waited for its end.
  EXPECT_EQ(h.engine->builds_started(), 2u);
  EXPECT_EQ(count_finals(rest), 1u);
  EXPECT_EQ(h.engine->recognizer_label(kDesktop), "fast_conformer_de (int8, cpu)");
  auto again = h.feed(kDesktop, speech);
  EXPECT_EQ(count_finals(again), 1u);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().backend_kind, 2);
  EXPECT_EQ(h.engine->builds_started(), 2u);
}

TEST(AsrEngine, BackgroundSwapMidUtteranceIsStagedUntilTheUtteranceEnds) {
  const auto& f = fixture();
  auto tasks = runtime::Runtime::create();
  ASSERT_TRUE(tasks.has_value());
  Harness h(kStreaming, fixture().models, tasks->get());
  const std::uint32_t streams[] = {kDesktop};
  h.engine->preload_models(streams);
  ASSERT_TRUE(h.engine->has_recognizer(kDesktop));
  const std::span<const float> speech{f.speech};
  const auto half = speech.first(speech.size() / 2);
  (void)h.feed(kDesktop, half);
  ASSERT_TRUE(h.engine->stream_status(kDesktop)->in_speech);

  // The switch is requested on the next chunk and built off this thread; the
  // finished recognizer waits while the stream is still speaking.
  *h.model_id = kCtc;
  (void)h.feed(kDesktop, speech.subspan(half.size(), kChunk));
  h.engine->wait_for_builds();
  EXPECT_EQ(h.engine->builds_started(), 1u);
  EXPECT_EQ(h.engine->staged_model(kDesktop), kCtc);
  EXPECT_EQ(h.engine->recognizer_label(kDesktop), "streaming_zipformer_en (int8, cpu)");

  // The utterance closes on the old recognizer; the chunk after it installs the new one.
  auto rest = h.feed(kDesktop, speech.subspan(half.size() + kChunk));
  EXPECT_EQ(count_finals(rest), 1u);
  ASSERT_FALSE(rest.empty());
  EXPECT_FALSE(h.engine->staged_model(kDesktop).has_value());
  EXPECT_EQ(h.engine->recognizer_label(kDesktop), "fast_conformer_de (int8, cpu)");

  // The stream goes on with the swapped model and asks for no further build.
  auto again = h.feed(kDesktop, speech);
  EXPECT_EQ(count_finals(again), 1u);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().backend_kind, 2);
  EXPECT_FALSE(again.back().text.empty());
  h.engine->wait_for_builds();
  EXPECT_EQ(h.engine->builds_started(), 1u);
}

// A switch to a model whose files are there but broken (a damaged download) is built once: the
// stream goes on with its old recognizer and asks again only once the files change, not at every
// chunk after the failure.
TEST(AsrEngine, ASwitchToABrokenModelIsBuiltOnceUntilItsFilesChange) {
  const auto& f = fixture();
  auto dir = testing::TempDir::create("kavrel-engine-broken-switch-");
  ASSERT_TRUE(dir) << dir.error();
  const fs::path root = dir->path();
  fs::create_directory_symlink(f.models / "zipformer2_streaming", root / "zipformer2_streaming");
  fs::create_directories(root / "nemo_ctc");
  fs::copy_file(f.models / "nemo_ctc" / "tokens.txt", root / "nemo_ctc" / "tokens.txt");
  std::ofstream(root / "nemo_ctc" / "model.int8.onnx") << std::string(4096, 'x');
  auto tasks = runtime::Runtime::create();
  ASSERT_TRUE(tasks.has_value());
  Harness h(kStreaming, root, tasks->get());
  const std::uint32_t streams[] = {kDesktop};
  h.engine->preload_models(streams);
  ASSERT_TRUE(h.engine->has_recognizer(kDesktop));

  *h.model_id = kCtc;
  testing::CapturedLog log(log::Level::info);
  const auto heard = h.feed(kDesktop, f.speech, true);
  h.engine->wait_for_builds();
  (void)h.feed(kDesktop, f.speech, true);  // seconds of chunks after the failure
  h.engine->wait_for_builds();
  EXPECT_EQ(h.engine->builds_started(), 1u) << "one build of the broken model";
  EXPECT_EQ(h.engine->recognizer_label(kDesktop), "streaming_zipformer_en (int8, cpu)");
  EXPECT_EQ(count_finals(heard), 1u) << "the old recognizer goes on hearing";
  EXPECT_TRUE(logged(log, "[ASR] Stream 1 keeps its recognizer: fast_conformer_de_int8 failed to load"));

  // The repaired file is taken up by a chunk a second or so later.
  fs::remove(root / "nemo_ctc" / "model.int8.onnx");
  fs::copy_file(f.models / "nemo_ctc" / "model.int8.onnx", root / "nemo_ctc" / "model.int8.onnx");
  const std::vector<float> quiet(kChunk, 0.0F);
  for (int i = 0; i < 1500 && h.engine->recognizer_label(kDesktop) != "fast_conformer_de (int8, cpu)"; ++i) {
    (void)h.engine->process_chunk(kDesktop, quiet);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(h.engine->recognizer_label(kDesktop), "fast_conformer_de (int8, cpu)");
  EXPECT_EQ(h.engine->builds_started(), 2u);
  EXPECT_TRUE(logged(log, "Stream 1: the files of fast_conformer_de_int8 changed since its build failed"));
}

TEST(AsrEngine, BackgroundBuildForAnIdleStreamCommitsAtOnce) {
  const auto& f = fixture();
  auto tasks = runtime::Runtime::create();
  ASSERT_TRUE(tasks.has_value());
  Harness h(kTransducer, fixture().models, tasks->get());
  const std::uint32_t streams[] = {0, kDesktop};
  h.engine->preload_models(streams);
  *h.model_id = kCtc;
  h.engine->rebuild_all_streams(true);
  h.engine->wait_for_builds();
  for (std::uint32_t s : streams) {
    EXPECT_EQ(h.engine->recognizer_label(s), "fast_conformer_de (int8, cpu)") << s;
    EXPECT_FALSE(h.engine->staged_model(s).has_value()) << s;
  }
  EXPECT_EQ(h.engine->builds_started(), 2u);
  auto results = h.feed(kDesktop, f.speech);
  EXPECT_EQ(count_finals(results), 1u);
  EXPECT_EQ(h.engine->builds_started(), 2u);
}

TEST(AsrEngine, TwoQuickSwitchesBuildOnlyTheSecondModel) {
  auto tasks = runtime::Runtime::create();
  ASSERT_TRUE(tasks.has_value());
  Harness h(kStreaming, fixture().models, tasks->get());
  const std::uint32_t streams[] = {kDesktop};
  h.engine->preload_models(streams);
  (void)h.sink->take();
  testing::CapturedLog log(log::Level::info);
  {
    // Another build holds the permit while both requests arrive, so the first
    // one is still queued when the second supersedes it.
    std::lock_guard permit(recognizer_build_lock());
    h.engine->ensure_recognizer(kDesktop, kCtc, true);
    h.engine->ensure_recognizer(kDesktop, kTransducer, true);
  }
  h.engine->wait_for_builds();
  EXPECT_EQ(h.engine->builds_started(), 2u);
  EXPECT_EQ(h.engine->build_generation(kDesktop), 2u);
  EXPECT_EQ(h.engine->recognizer_label(kDesktop), "zipformer_ja (int8, cpu)");
  EXPECT_TRUE(logged(log, "[ASR] Swap superseded for stream 1 (model=fast_conformer_de_int8, gen=1) while queued for "
                          "build permit; skipping build"));
  EXPECT_FALSE(logged(log, "Successfully loaded Sherpa recognizer for model: fast_conformer_de_int8"));
  EXPECT_TRUE(logged(log, "[ASR] Background swap committed for stream 1 -> zipformer_ja_int8 (gen 2)"));
  EXPECT_TRUE(h.sink->take().empty()) << "quiet builds of a working stream tell the host nothing";
}

TEST(AsrEngine, LanguageChangeDropsTheUtteranceAndSwapsOrClearsRecognizers) {
  const auto& f = fixture();
  const std::span<const float> speech{f.speech};
  for (const bool background : {true, false}) {
    SCOPED_TRACE(background ? "audio running: background swap" : "idle: cleared, preload rebuilds");
    auto tasks = runtime::Runtime::create();
    ASSERT_TRUE(tasks.has_value());
    auto selector = std::make_shared<stream::ModelSelector>(
        "en", std::vector<std::string>{kStreaming, kTransducer, kCtc});
    Harness h("unused", f.models, background ? tasks->get() : nullptr, selector);
    testing::CapturedLog log(log::Level::info);

    // At session start nothing is built yet: the selection only logs.
    h.engine->update_model_selection("en", "en", "en");
    EXPECT_TRUE(logged(log, "Pipeline ASR model selection updated: mic=streaming_zipformer_en_int8, "
                            "desktop=streaming_zipformer_en_int8"));
    const std::uint32_t streams[] = {0, kDesktop};
    h.engine->preload_models(streams);
    for (std::uint32_t s : streams) EXPECT_EQ(h.engine->recognizer_label(s), "streaming_zipformer_en (int8, cpu)");

    (void)h.feed(kDesktop, speech.first(speech.size() / 2));
    ASSERT_TRUE(h.engine->stream_status(kDesktop)->in_speech);
    // The same languages again change no model and drop nothing.
    h.engine->update_model_selection("en", "en", "en");
    ASSERT_TRUE(h.engine->stream_status(kDesktop).has_value());

    h.engine->set_background_swap_mode(background);
    h.engine->update_model_selection("en", "ja", "de");
    EXPECT_FALSE(h.engine->stream_status(kDesktop).has_value()) << "the utterance in the old language is dropped";
    if (background) {
      EXPECT_TRUE(logged(log, "Scheduling background swap for model switch (mic: streaming_zipformer_en_int8 -> "
                              "zipformer_ja_int8, desktop: streaming_zipformer_en_int8 -> fast_conformer_de_int8)"));
      h.engine->wait_for_builds();
      EXPECT_EQ(h.engine->builds_started(), 2u);
    } else {
      EXPECT_TRUE(logged(log, "Clearing recognizers for model switch while idle (mic: streaming_zipformer_en_int8 -> "
                              "zipformer_ja_int8, desktop: streaming_zipformer_en_int8 -> fast_conformer_de_int8)"));
      EXPECT_EQ(h.engine->builds_started(), 0u);
      for (std::uint32_t s : streams) EXPECT_FALSE(h.engine->recognizer_label(s).has_value()) << s;
      h.engine->preload_models(streams);
    }
    EXPECT_EQ(h.engine->recognizer_label(0), "zipformer_ja (int8, cpu)");
    EXPECT_EQ(h.engine->recognizer_label(kDesktop), "fast_conformer_de (int8, cpu)");

    // The swapped stream goes on with its new model and needs no further build.
    const auto builds = h.engine->builds_started();
    auto results = h.feed(kDesktop, speech);
    EXPECT_EQ(count_finals(results), 1u);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back().backend_kind, 2);
    EXPECT_FALSE(results.back().text.empty());
    EXPECT_EQ(h.engine->builds_started(), builds);
    auto decoded = h.engine->run_recognition(kCtc, kDesktop, speech.first(16 * kChunk), false);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->language, "de");
    if (!background) continue;

    // A change of one lane's language builds that lane alone: the microphone keeps its recognizer
    // and builds nothing, so the game lane's build does not wait behind a copy of what it runs.
    h.engine->update_model_selection("en", "ja", "en");
    h.engine->wait_for_builds();
    EXPECT_EQ(h.engine->builds_started(), builds + 1);
    EXPECT_EQ(h.engine->recognizer_label(0), "zipformer_ja (int8, cpu)");
    EXPECT_EQ(h.engine->recognizer_label(kDesktop), "streaming_zipformer_en (int8, cpu)");
  }
}

TEST(AsrEngine, FailedBackgroundBuildWarnsTheHostOnlyWithoutAWorkingRecognizer) {
  auto empty = testing::TempDir::create("kavrel-engine-failed-");
  ASSERT_TRUE(empty) << empty.error();
  // A model the catalogue does not know is named in the warning; one it knows without files
  // installed never ran, and the warning names none.
  const std::string unknown = "[ASR] Background build for stream 1 model fast_conformer_fr_int8 failed; old "
                              "recognizer remains";
  const std::string not_installed =
      "[ASR] Background build for stream 1 failed: its model has no files installed; old recognizer remains";
  const struct {
    const char* name;
    fs::path root;
    bool keeps_recognizer;
    std::vector<std::string> statuses;
    const char* model;
    std::string line;
    const char* language;  // the language of the host's warning
  } cases[] = {
      // Quiet rebuild of a working stream: the old recognizer serves on.
      {"old recognizer", fixture().models, true, {}, "fast_conformer_fr_int8", unknown, "fr"},
      // Only an entry whose files were missing: the host must hear of it.
      {"placeholder", empty->path(), false, {"loading", "warning"}, "fast_conformer_fr_int8", unknown, "fr"},
      {"placeholder, its model not installed", empty->path(), false, {"loading", "warning"}, kStreaming,
       not_installed, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tasks = runtime::Runtime::create();
    ASSERT_TRUE(tasks.has_value());
    Harness h(kStreaming, c.root, tasks->get());
    const std::uint32_t streams[] = {kDesktop};
    h.engine->preload_models(streams);
    (void)h.sink->take();
    testing::CapturedLog log(log::Level::warn);
    *h.model_id = c.model;  // not in the catalogue, or without its files, and nothing to fall back to
    h.engine->rebuild_all_streams(false);
    h.engine->wait_for_builds();
    EXPECT_TRUE(logged(log, c.line));
    for (const std::string& line : log.snapshot()) {
      if (c.line == not_installed && line.find("Background build") != std::string::npos) {
        EXPECT_EQ(line.find(c.model), std::string::npos) << line;
      }
    }
    EXPECT_EQ(h.engine->has_recognizer(kDesktop), c.keeps_recognizer);
    if (c.keeps_recognizer) {
      EXPECT_EQ(h.engine->recognizer_label(kDesktop), "streaming_zipformer_en (int8, cpu)");
    }
    auto events = h.sink->take();
    EXPECT_EQ(statuses_of(events), c.statuses);
    if (!c.statuses.empty()) {
      EXPECT_EQ(events.back().second["message"], std::string("ASR model for '") + c.language +
                                                      "' failed to load. Try switching language or restarting.");
    }
    // The failed build is no longer pending: a new request builds again.
    h.engine->ensure_recognizer(kDesktop, "fast_conformer_fr_int8", true);
    h.engine->wait_for_builds();
    EXPECT_EQ(h.engine->builds_started(), 2u);
  }
}

TEST(AsrEngine, BackgroundBuildBehindAPlaceholderCommitsEvenMidUtterance) {
  const auto& f = fixture();
  auto dir = testing::TempDir::create("kavrel-engine-behind-");
  ASSERT_TRUE(dir) << dir.error();
  auto tasks = runtime::Runtime::create();
  ASSERT_TRUE(tasks.has_value());
  Harness h(kCtc, dir->path(), tasks->get());
  const std::span<const float> speech{f.speech};
  const auto half = speech.first(speech.size() / 2);
  (void)h.feed(kDesktop, half);
  h.engine->wait_for_builds();
  ASSERT_TRUE(h.engine->stream_status(kDesktop)->in_speech);
  ASSERT_FALSE(h.engine->has_recognizer(kDesktop));

  // The files arrive while the utterance runs: with nothing to lose, the new
  // recognizer goes in at once and decodes the held utterance.
  fs::copy(f.models / "nemo_ctc", dir->path() / "nemo_ctc", fs::copy_options::recursive);
  h.engine->ensure_recognizer(kDesktop, kCtc, false);
  h.engine->wait_for_builds();
  EXPECT_TRUE(h.engine->has_recognizer(kDesktop));
  EXPECT_FALSE(h.engine->staged_model(kDesktop).has_value());
  auto rest = h.feed(kDesktop, speech.subspan(half.size()));
  EXPECT_EQ(count_finals(rest), 1u);
  ASSERT_FALSE(rest.empty());
  EXPECT_FALSE(rest.back().text.empty());
}

TEST(AsrEngine, Int8BuildWaitsForItsLanguagesFp16AddOn) {
  constexpr std::string_view kAddon = "asr/fast-conformer-de-fp16";
  struct Arrived {
    ~Arrived() { note_fp16_addon_arrived(kAddon); }
  } arrived;
  note_fp16_addon_pending(kAddon);
  const struct {
    bool background;
    std::vector<std::string> statuses;
  } cases[] = {
      // Inline the deferral is the answer; in the background it is a failed build.
      {false, {"loading", "loading"}},
      {true, {"loading", "loading", "warning"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.background ? "background" : "inline");
    auto tasks = runtime::Runtime::create();
    ASSERT_TRUE(tasks.has_value());
    Harness h(kCtc, fixture().models, c.background ? tasks->get() : nullptr);
    h.engine->ensure_recognizer(kDesktop, kCtc, false);
    h.engine->wait_for_builds();
    EXPECT_FALSE(h.engine->has_recognizer(kDesktop));
    auto events = h.sink->take();
    EXPECT_EQ(statuses_of(events), c.statuses);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1].second["message"], "Downloading GPU-ready model...");
  }
  // Once the add-on is in, the INT8 build goes ahead.
  note_fp16_addon_arrived(kAddon);
  Harness h(kCtc);
  h.engine->ensure_recognizer(kDesktop, kCtc, false);
  EXPECT_TRUE(h.engine->has_recognizer(kDesktop));
}

TEST(AsrEngine, PreloadBuildsBeforeAudioAndReportsWhatFailed) {
  const auto& f = fixture();
  auto empty = testing::TempDir::create("kavrel-engine-preload-");
  ASSERT_TRUE(empty) << empty.error();
  const struct {
    const char* model;
    fs::path root;
    bool recognizer;
    bool qwen;
    std::vector<std::string> statuses;
  } cases[] = {
      {kStreaming, f.models, true, false, {"loading", "ready"}},
      {kCtc, empty->path(), false, false, {"loading", "warning"}},  // files missing
      {"qwen-local", f.models, false, true, {}},                    // placeholder, no build
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Harness h(c.model, c.root);
    const std::uint32_t streams[] = {kDesktop};
    h.engine->preload_models(streams);
    EXPECT_EQ(h.engine->has_recognizer(kDesktop), c.recognizer);
    EXPECT_EQ(h.engine->awaits_qwen_backend(kDesktop), c.qwen);
    EXPECT_EQ(h.engine->builds_started(), 0u);
    std::vector<std::string> statuses;
    for (const auto& [name, payload] : h.sink->take()) statuses.push_back(payload["status"].get<std::string>());
    EXPECT_EQ(statuses, c.statuses);
    if (c.recognizer) {
      // Audio finds the recognizer ready: no build on the first chunk.
      EXPECT_EQ(count_finals(h.feed(kDesktop, f.speech)), 1u);
      EXPECT_EQ(h.engine->builds_started(), 0u);
    }
  }
}

TEST(AsrEngine, ProfileChangeDuringAnUtteranceFlushesItAndRebuildsSessionStreams) {
  const auto& f = fixture();
  Harness h(kTransducer);
  const std::span<const float> speech{f.speech};
  (void)h.feed(0, speech.first(speech.size() / 2));
  (void)h.feed(kDesktop, speech.first(speech.size() / 2));
  ASSERT_TRUE(h.engine->stream_status(kDesktop)->in_speech);
  const auto misses = h.engine->stats()->pool_misses;

  // The profile in force asked for again (the game found again once it plays after a quiet while):
  // nothing is flushed and the utterance goes on.
  ASSERT_TRUE(h.engine->runs_profile("meeting"));
  EXPECT_FALSE(h.engine->runs_profile("gaming"));
  EXPECT_TRUE(h.engine->set_profile("meeting").empty());
  ASSERT_TRUE(h.engine->stream_status(kDesktop).has_value());
  EXPECT_TRUE(h.engine->stream_status(kDesktop)->in_speech) << "the utterance is still open";

  std::vector<std::uint32_t> told;
  h.engine->set_attach_provenance(true);
  // The router's delivery signal, off between utterances: the caller turns it on for the flush.
  auto delivery = std::make_shared<std::atomic<bool>>(false);
  h.engine->set_retention_signals(nullptr, nullptr, nullptr, delivery);
  auto flushed = h.engine->set_profile("gaming", [&](std::uint32_t stream) {
    told.push_back(stream);
    return StreamPipeline::FlushDelivery{true, false};
  });
  ASSERT_EQ(flushed.size(), 1u) << "only the session stream is flushed";
  EXPECT_EQ(told, std::vector<std::uint32_t>{kDesktop}) << "the caller is asked before each flush";
  ASSERT_TRUE(flushed[0].second.audio) << "the flushed utterance brings the audio the caller asked for";
  EXPECT_GT(flushed[0].second.audio->size(), speech.size() / 4);
  EXPECT_FALSE(delivery->load()) << "the signal is put back as it was";
  EXPECT_EQ(flushed[0].first, kDesktop);
  ASSERT_NE(flushed[0].second.provenance, nullptr) << "a flushed final says which recognizer made it";
  EXPECT_EQ(flushed[0].second.provenance->model_id, kTransducer);
  EXPECT_TRUE(flushed[0].second.is_final);
  EXPECT_FALSE(flushed[0].second.text.empty());
  EXPECT_FALSE(h.engine->stream_status(kDesktop).has_value());
  ASSERT_TRUE(h.engine->stream_status(0).has_value());
  EXPECT_TRUE(h.engine->stream_status(0)->in_speech) << "the microphone stream is untouched";

  // The session stream's next chunk builds a fresh state and goes on working.
  auto rest = h.feed(kDesktop, speech);
  EXPECT_EQ(h.engine->stats()->pool_misses, misses + 1);
  EXPECT_EQ(count_finals(rest), 1u);
  EXPECT_TRUE(h.engine->runs_profile("gaming"));
  // A second switch with no open utterance flushes nothing.
  EXPECT_TRUE(h.engine->set_profile("meeting").empty());
  EXPECT_TRUE(h.engine->runs_profile("meeting"));
}

TEST(AsrEngine, MissingFilesLeaveAPlaceholderThatHoldsFinalsUntilTheFilesAppear) {
  const auto& f = fixture();
  auto dir = testing::TempDir::create("kavrel-engine-late-");
  ASSERT_TRUE(dir) << dir.error();
  Harness h(kCtc, dir->path());
  const std::span<const float> speech{f.speech};

  // The final is held while no recognizer is loaded: a blank interim tells, once, that the
  // utterance waits for the recognizer of the stream's language.
  auto results = h.feed(kDesktop, speech);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].is_final);
  EXPECT_TRUE(results[0].waits_for_recognizer);
  EXPECT_EQ(results[0].text, "");
  EXPECT_EQ(results[0].recognizer_language, "de");
  EXPECT_FALSE(h.engine->has_recognizer(kDesktop));
  EXPECT_EQ(h.engine->builds_started(), 1u) << "a failed build is not retried on every chunk";
  auto events = h.sink->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "pipeline-init-status");
  EXPECT_EQ(events[1].second["status"], "warning");
  EXPECT_EQ(events[1].second["message"], "ASR model for 'de' failed to load. Try switching language or restarting.");

  // The files arrive; the next epoch re-arms the build and the held utterance
  // is decoded by the new recognizer.
  fs::copy(f.models / "nemo_ctc", dir->path() / "nemo_ctc", fs::copy_options::recursive);
  gpu_upgrade_epoch().fetch_add(1);
  auto later = h.feed(kDesktop, speech);
  EXPECT_TRUE(h.engine->has_recognizer(kDesktop));
  EXPECT_EQ(h.engine->builds_started(), 2u);
  EXPECT_GE(count_finals(later), 1u);
  EXPECT_TRUE(std::ranges::none_of(later, [](const StreamResult& r) { return r.waits_for_recognizer; }));
}

// Files the pre-load check refuses are reported as an error and a corrupt
// model; a file that passes it and still cannot be created is only a corrupt
// model. Either way the stream, left without a recognizer, gets the warning.
TEST(AsrEngine, CorruptModelIsRefusedWithItsEvents) {
  const auto& f = fixture();
  const std::vector<std::string> refused_before_creation{
      "pipeline-init-status:loading", "pipeline-init-status:error", "asr-model-corrupt:fast_conformer_de_int8:de",
      "pipeline-init-status:warning"};
  const std::vector<std::string> refused_by_creation{"pipeline-init-status:loading",
                                                     "asr-model-corrupt:fast_conformer_de_int8:de",
                                                     "pipeline-init-status:warning"};
  const auto model_size = fs::file_size(f.models / "nemo_ctc/model.int8.onnx");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::vector<std::string> events;
    const char* logged_text;
  };
  const Case cases[] = {
      {"truncated to a few bytes",
       [](const fs::path& d) { fs::resize_file(d / "model.int8.onnx", 100); },
       refused_before_creation, "failed pre-load validation"},
      {"a saved web page",
       [](const fs::path& d) {
         std::ofstream(d / "model.int8.onnx", std::ios::trunc) << "<html>" << std::string(2048, ' ') << "</html>";
       },
       refused_before_creation, "unexpected header bytes"},
      {"sizes disagree with the integrity sidecar",
       [&](const fs::path& d) {
         std::ofstream(d / ".kavrel-integrity.json")
             << R"({"schema_version":1,"resource_id":"asr/fast-conformer-de-int8","version":"1",)"
             << R"("recorded_at":"2026-01-01T00:00:00Z","files":[{"path":"model.int8.onnx","size":)"
             << model_size + 1 << R"(,"sha256":"00"}]})";
       },
       refused_before_creation, "integrity sidecar size mismatch"},
      {"plausible bytes that are no model",
       [](const fs::path& d) {
         std::ofstream(d / "model.int8.onnx", std::ios::binary | std::ios::trunc) << std::string(4096, '\x7f');
       },
       refused_by_creation, "Failed to create Sherpa recognizer for fast_conformer_de_int8"},
      {"a tokens file of another model",
       [](const fs::path& d) { std::ofstream(d / "tokens.txt", std::ios::trunc) << "<blk> 0\na 1\nb 2\n"; },
       refused_by_creation, "the tokens file does not belong to this model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = testing::TempDir::create("kavrel-engine-corrupt-");
    ASSERT_TRUE(dir) << dir.error();
    fs::copy(f.models / "nemo_ctc", dir->path() / "nemo_ctc", fs::copy_options::recursive);
    c.damage(dir->path() / "nemo_ctc");
    testing::CapturedLog log(log::Level::warn);
    Harness h(kCtc, dir->path());
    auto results = h.feed(kDesktop, std::span<const float>{f.speech}.first(50 * kChunk));
    EXPECT_FALSE(h.engine->has_recognizer(kDesktop));
    std::vector<std::string> seen;
    for (const auto& [name, payload] : h.sink->take()) {
      seen.push_back(name == "asr-model-corrupt" ? name + ":" + payload["model_id"].get<std::string>() + ":" +
                                                        payload["language"].get<std::string>()
                                                 : name + ":" + payload["status"].get<std::string>());
    }
    EXPECT_EQ(seen, c.events);
    EXPECT_TRUE(logged(log, c.logged_text));
  }
}

TEST(AsrEngine, QwenStreamsNeverBuildAndAwaitTheirBackend) {
  const auto& f = fixture();
  Harness h(std::string{kQwenLocal});
  auto results = h.feed(kDesktop, f.speech);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(h.engine->builds_started(), 0u);
  EXPECT_TRUE(h.engine->awaits_qwen_backend(kDesktop));
  EXPECT_FALSE(h.engine->has_recognizer(kDesktop));
  EXPECT_EQ(h.engine->recognizer_label(kDesktop), "qwen-local");
  EXPECT_TRUE(h.sink->take().empty());
}

// A published Qwen3-ASR backend that may serve interims off the chunk thread and notes what the
// stream pipeline tells it of the growing utterance.
class FedBackend final : public qwen::scripted::ScriptedBackend {
 public:
  explicit FedBackend(bool interim) : interim_(interim) {}
  bool supports_interim() const override { return interim_; }
  void observe_stream(std::uint32_t stream, std::span<const float> utterance, const qwen::StreamFeed& feed) override {
    std::lock_guard lock(m);
    (feed.decode ? decode_points : feeds).push_back({stream, utterance.size(), feed.final});
  }
  struct Heard {
    std::uint32_t stream;
    std::size_t samples;
    bool final;
  };
  std::mutex m;
  std::vector<Heard> feeds, decode_points;
  std::vector<std::string> decode_threads;

 private:
  bool interim_;
};

// The engine gives a "qwen-local" stream its tap into the published backend, and the pause
// segmenting of a backend that serves interims: those interims are decoded on the stream's
// worker thread, a final always on the chunk thread.
TEST(AsrEngine, QwenStreamsFeedTheBackendAndDecodeInterimsWhereItsModeSays) {
  const auto& f = fixture();
  for (const bool interim : {true, false}) {
    SCOPED_TRACE(interim ? "interims served" : "no interim support");
    Harness h(std::string{kQwenLocal});
    auto backend = std::make_shared<FedBackend>(interim);
    backend->on_decode = [b = backend.get()](std::span<const float>) {
      std::lock_guard lock(b->m);
      b->decode_threads.push_back(runtime::current_thread_name());
    };
    h.engine->qwen_runtime()->publish_backend(backend);
    const std::string chunk_thread = runtime::current_thread_name();
    auto results = h.feed(kDesktop, f.speech, true);
    ASSERT_EQ(count_finals(results), 1u);
    h.engine.reset();  // every interim thread has ended

    std::lock_guard lock(backend->m);
    EXPECT_FALSE(backend->feeds.empty()) << "the utterance reached the backend while it grew";
    for (const auto& heard : backend->feeds) EXPECT_EQ(heard.stream, kDesktop);
    ASSERT_FALSE(backend->decode_points.empty());
    EXPECT_TRUE(backend->decode_points.back().final);
    ASSERT_FALSE(backend->decode_threads.empty());
    EXPECT_EQ(backend->decode_threads.back(), chunk_thread) << "the final decodes on the chunk thread";
    const auto off_thread = std::count(backend->decode_threads.begin(), backend->decode_threads.end(),
                                       runtime::fit_thread_name("asr-interim-remote"));
    if (interim) {
      EXPECT_GE(off_thread, 1) << "interims of a 1.5 s sentence at a 500 ms interval";
    } else {
      EXPECT_EQ(off_thread, 0);
    }
  }
}

TEST(AsrEngine, DecodeFunctionsAnswerWithoutARecognizer) {
  Harness h(kCtc, "/nonexistent");
  const std::vector<float> audio(1600, 0.0f);
  auto interim = h.engine->run_recognition(kCtc, 7, audio, false);
  ASSERT_TRUE(interim);
  EXPECT_TRUE(interim->text.empty());
  EXPECT_TRUE(interim->decoded);
  auto final = h.engine->run_recognition(kCtc, 7, audio, true);
  ASSERT_FALSE(final);
  EXPECT_EQ(final.error(), "no recognizer loaded yet");
  auto placeholder = PipelineAsrEngine::decode_placeholder(audio, false);
  ASSERT_TRUE(placeholder);
  EXPECT_FALSE(placeholder->decoded);
  EXPECT_EQ(PipelineAsrEngine::decode_placeholder(audio, true).error(), "no recognizer loaded yet");
}

}  // namespace
}  // namespace kavrel::asr::engine

namespace kavrel::asr::engine {
namespace {

// Every profile's stream is gated by Silero, found under the data folder,
// whichever detector the profile names: the TEN model beside it judges
// loudness alone.
TEST(AsrEngine, EveryProfileIsGatedBySileroFoundUnderTheDataFolder) {
  // The engine loads the process's runtime before any stream asks for a detector.
  (void)test::sherpa_runtime();
  auto data = testing::TempDir::create("kavrel-engine-data-");
  ASSERT_TRUE(data) << data.error();
  platform::Paths paths;
  paths.data_dir = data->path();
  auto factory = profile_vad_factory(paths);
  auto profile = stream::PipelineProfile::meeting();

  for (bool ten : {true, false}) {
    profile.use_ten_vad = ten;
    auto missing = factory(profile);
    ASSERT_FALSE(missing) << "no model installed yet";
  }
  const auto vad_dir = data->path() / "models/vad";
  std::filesystem::create_directories(vad_dir);
  auto generated = test::test_models_dir();
  ASSERT_TRUE(generated) << generated.error();
  std::filesystem::copy_file(*generated / "ten_vad/ten-vad.onnx", vad_dir / "ten-vad.onnx");
  std::filesystem::copy_file(test::silero_v5_model(), vad_dir / "silero_vad.onnx");
  for (bool ten : {true, false}) {
    profile.use_ten_vad = ten;
    auto vad = factory(profile);
    ASSERT_TRUE(vad) << vad.error();
    EXPECT_EQ((*vad)->name(), "silero");
  }
}

// Audio as a misbehaving host might push it: one sample at a time, ten
// seconds at once, and samples that are not numbers or lie far outside [-1, 1].
// The pipeline expects 5-40 ms chunks and warns otherwise: it judges a whole
// chunk by the detector's last window and counts its pauses in chunks, so a
// 10 s chunk that ends in silence is silence and 1-sample chunks make pauses
// too short to mean anything. The stream must simply go on working after both.
TEST(AsrEngine, OddChunkSizesAndBadSamplesKeepTheStreamWorking) {
  const auto& f = fixture();
  ASSERT_FALSE(f.speech.empty());
  std::vector<float> poisoned = f.speech;
  for (std::size_t i = 0; i < poisoned.size(); i += 97) {
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 7.5F, -7.5F};
    poisoned[i] = bad[(i / 97) % 5];
  }
  std::vector<float> long_chunk = f.speech;
  long_chunk.resize(10 * 16'000, 0.0F);  // the sentence and silence up to 10 s, pushed in one call
  const struct {
    const char* name;
    const std::vector<float>* audio;
    std::size_t chunk;
    std::optional<std::size_t> finals;
  } cases[] = {
      {"1-sample chunks", &f.speech, 1, std::nullopt},
      {"one 10 s chunk", &long_chunk, long_chunk.size(), 0},
      {"NaN, infinite and clipped samples", &poisoned, kChunk, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(kStreaming);
    std::vector<StreamResult> results;
    const std::span<const float> audio{*c.audio};
    for (std::size_t at = 0; at < audio.size(); at += c.chunk) {
      if (auto r = h.engine->process_chunk(kDesktop, audio.subspan(at, std::min(c.chunk, audio.size() - at)))) {
        results.push_back(std::move(*r));
      }
    }
    if (auto r = h.engine->finalize_stream(kDesktop)) results.push_back(std::move(*r));
    if (c.finals) {
      EXPECT_EQ(count_finals(results), *c.finals);
    }
    for (const auto& r : results) {
      if (r.is_final) {
        EXPECT_FALSE(r.text.empty());
      }
    }
    // Ordinary 20 ms chunks afterwards are recognised as usual.
    EXPECT_EQ(count_finals(h.feed(kDesktop, f.speech)), 1u);
    EXPECT_EQ(h.engine->builds_started(), 1u);
  }
}

// A profile switch from a control thread while the router thread decodes: the
// engine serialises them, nothing deadlocks, and the stream keeps working.
TEST(AsrEngine, ProfileChangesDuringDecodesKeepTheStreamWorking) {
  const auto& f = fixture();
  Harness h(kStreaming);
  std::atomic<bool> done{false};
  std::size_t flushed_finals = 0;
  std::thread control([&] {
    const char* profiles[] = {"gaming", "meeting"};
    for (std::size_t i = 0; i < 6 && !done.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      for (const auto& [stream, result] : h.engine->set_profile(profiles[i % 2])) {
        EXPECT_EQ(stream, kDesktop);
        flushed_finals += result.is_final ? 1 : 0;
      }
    }
  });
  auto results = h.feed(kDesktop, f.speech);
  done = true;
  control.join();
  // Each switch may close the open utterance; together they gave at most a
  // handful of finals and at least one (the flushed ones or the VAD's own).
  EXPECT_GE(count_finals(results) + flushed_finals, 1u);
  auto after = h.feed(kDesktop, f.speech);
  EXPECT_EQ(count_finals(after), 1u);
}

}  // namespace
}  // namespace kavrel::asr::engine
