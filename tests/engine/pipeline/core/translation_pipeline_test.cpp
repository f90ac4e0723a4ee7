// The pipeline object over the real recognition engine: Silero VAD and
// sherpa-onnx with this build's generated models (or a catalogue that finds
// none), scripted hotword and RNNLM services, and a recording host sink.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/asr/engine/asr_engine.h"
#include "engine/asr/rnnlm/lifecycle.h"
#include "engine/asr/vad/silero_vad.h"
#include "engine/host/event_sink.h"
#include "engine/pipeline/core/rnnlm_port.h"
#include "engine/pipeline/core/translation_pipeline.h"
#include "engine/pipeline/intake/audio_router.h"
#include "tests/engine/asr/vad/vad_test_support.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/recognizer_configs.h"

namespace kavrel::pipeline {
namespace {

namespace fs = std::filesystem;
// Drives a real TranslationPipeline through init, status queries, language and RNNLM updates,
// route records and a model load in mid-session, and checks what it reports. A test fills a
// Services builder, which converts to PipelineServices; where status rows matter it sets a
// RecordingSink before init, since init emits them while it runs. The folder given to
// engine_config decides whether recognizers can load: with no_models the resolver finds nothing,
// and init still succeeds. The scripted services note what they are asked, so tests can compare
// exact call lists. A CapturedLog has to exist before the call whose lines it should hold.
constexpr const char* kStreaming = "streaming_zipformer_en_int8";

// Takes the detector's thresholds from the profile the engine passes in, not from constants here.
// The typed load error is flattened to its message because the factory's error type is a plain
// string.
asr::engine::VadFactory silero_vad() {
  return [](const asr::stream::PipelineProfile& p)
             -> std::expected<std::unique_ptr<asr::VoiceActivityDetector>, std::string> {
    asr::VadSettings s{p.vad_threshold, p.vad_min_speech_ms, p.vad_min_silence_ms, p.vad_max_speech_s, false};
    auto vad = asr::SileroVad::load(test::silero_v5_model(), s);
    if (!vad) return std::unexpected(vad.error().to_asr_error().message());
    return std::unique_ptr<asr::VoiceActivityDetector>(std::move(*vad));
  };
}

// The engine configuration over `root`: every stream asks for the streaming
// model, found in the generated folder (or not, for a root without it).
std::function<asr::engine::PipelineAsrEngine::Config()> engine_config(fs::path root) {
  // The folder is held by value here and copied again into resolve: the returned function is
  // called after engine_config has ended, and the callbacks in the config live on after that call
  // too.
  return [root = std::move(root)] {
    asr::engine::PipelineAsrEngine::Config c;
    c.runtime = test::sherpa_runtime();
    c.models.resolve = [root](std::string_view id) -> std::optional<asr::SherpaModelConfig> {
      // The folder is looked for at each lookup, not when the config is made. An unknown id and a
      // root without the model both give nullopt, which leaves the stream without a recognizer.
      if (id != kStreaming || !fs::exists(root / "zipformer2_streaming")) return std::nullopt;
      return test::generated_transducer(root / "zipformer2_streaming", kStreaming, true);
    };
    c.models.available = [] { return std::vector<asr::SherpaModelConfig>{}; };
    // The stream number is ignored, so both streams ask for the same model and either both get a
    // recognizer or neither does.
    c.chooser = [](std::uint32_t) { return std::optional<std::string>{kStreaming}; };
    c.vad = silero_vad();
    return c;
  };
}

fs::path generated_models() { return fs::path{KAVREL_TEST_MODELS_DIR}; }
// Relies on this child folder not existing, so that the exists check in resolve fails for it.
fs::path no_models() { return fs::path{KAVREL_TEST_MODELS_DIR} / "no-such-family"; }

// Keeps events in arrival order behind a mutex, so emit and the reading methods may run on
// different threads. Readers get a copy or a count made under the lock, never a reference into the
// list.
class RecordingSink final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    // The name is a view and the payload a reference, so both are copied; neither has to outlive
    // the call.
    events_.emplace_back(std::string{name}, payload);
  }
  // The pipeline's own init rows (the engine's "asr-recognizer" rows left out).
  std::vector<std::vector<std::string>> init_rows() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::string>> rows;
    for (const auto& [name, p] : events_) {
      // The name is tested first because at() throws on a missing key, and events of another name
      // need not have a component.
      if (name != "pipeline-init-status" || p.at("component") == "asr-recognizer") continue;
      rows.push_back({p.at("component").get<std::string>(), p.at("status").get<std::string>(),
                      p.at("message").get<std::string>()});
    }
    return rows;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

// Plays both hotword roles, so one shared object can be given as lifecycle and as manager. The
// language is noted before the outcome is chosen, so ko, whose export fails, still appears in
// exported.
class ScriptedHotwords final : public HotwordLifecycle, public HotwordManager {
 public:
  std::expected<std::shared_ptr<const std::string>, std::string> load_for_language(
      std::string_view language) override {
    std::lock_guard lock(mutex_);
    exported.emplace_back(language);
    if (language == "ko") return std::unexpected(std::string{"dictionary unreadable"});
    return std::make_shared<const std::string>("HELLO\nWORLD\n");
  }
  std::vector<VocabularyEntry> user_vocabulary() const override {
    // The glossary test gets its only en-to-ja pair from this entry.
    return {{"tank", {}, {{"ja", "\xE3\x82\xBF\xE3\x83\xB3\xE3\x82\xAF"}}}};
  }
  // Tests read this without the lock, so they do it only after init has returned.
  std::vector<std::string> exported;

 private:
  std::mutex mutex_;
};

// The two answers are independent: init_all_languages reports ja and fr, while
// selection_for_language is asked one language at a time and notes each question. That lets a test
// tell the languages reported from those the pipeline really asks about.
class ScriptedRnnlm final : public RnnlmLifecycle {
 public:
  std::vector<std::string> init_all_languages() override { return {"ja", "fr"}; }
  std::optional<asr::RnnlmSelection> selection_for_language(std::string_view language) override {
    asked.emplace_back(language);
    if (language == "ja" || language == "fr") return asr::RnnlmSelection{"/models/" + std::string(language), {}, 0.1F, 0};
    return std::nullopt;
  }
  std::vector<std::string> asked;
};

// Gaming mode is on and a game is active, yet there is no snapshot of it. In this state domain()
// is empty until one is set by hand.
class FixedGamingView final : public GamingModeView {
 public:
  bool gaming_mode_on() const override { return true; }
  std::optional<GameSnapshot> current_game() const override { return std::nullopt; }
  bool has_active_game() const override { return true; }
};

// Refuses every translation. The tests need it only as a distinct object and for local_fallback,
// which decides the level of the mt row when the cloud does not answer.
class RefusingRouter final : public translation::MtRouter {
 public:
  explicit RefusingRouter(bool local = false) : local_(local) {}
  boost::asio::awaitable<std::expected<translation::RouterAnswer, translation::RouterError>> translate(
      translation::RouterRequest, runtime::CancellationToken) override {
    // Being a coroutine, it delivers the refusal when awaited, not at the call.
    co_return std::unexpected(translation::RouterError{"scripted"});
  }
  bool local_fallback() const override { return local_; }

 private:
  bool local_;
};

// The services of one test: each field given, the rest absent.
struct Services {
  // Public so that a test can set a field that has no helper. The helpers return the same object
  // by reference, so services.engine(root).s.rnnlm = x changes services itself.
  PipelineServices s;
  Services& engine(fs::path root) {
    s.asr_engine_config = engine_config(std::move(root));
    return *this;
  }
  Services& hotwords(const std::shared_ptr<ScriptedHotwords>& h) {
    s.hotword_lifecycle = h;
    s.hotwords = h;
    return *this;
  }
  // Implicit, so a Services can go straight into the pipeline's constructor. It hands over a copy,
  // but the shared pointers in it still lead to the test's own doubles, which is how a test can
  // read them afterwards.
  operator PipelineServices() const { return s; }
};

// The router part stays at its defaults; a test that needs another sets it on the returned value.
PipelineConfig config_for(std::string asr, std::string mt = "madlad400-int4-awq") {
  return PipelineConfig{std::move(asr), std::move(mt), {}};
}

// Matches the text anywhere in a line. A check that something was not logged therefore needs a
// piece that no other line contains, such as "RNNLM for de (lodr".
bool logged(const testing::CapturedLog& log, std::string_view text) {
  const auto lines = log.snapshot();
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != l.npos; });
}

using Rows = std::vector<std::vector<std::string>>;

TEST(TranslationPipeline, InitOverTheGeneratedModelsLeavesItReadyNotRunning) {
  auto sink = std::make_shared<RecordingSink>();
  TranslationPipeline p(Services{}.engine(generated_models()));
  p.set_event_sink(sink);
  ASSERT_TRUE(p.init(config_for("sherpa/streaming_zipformer_en_int8")).has_value());

  // The whole list is compared, so order counts and an extra row fails too. Without a router
  // service the mt row is only a warning, and the pipeline still ends ready.
  EXPECT_EQ(sink->init_rows(), (Rows{
                                   {"pipeline-asr", "loading", "Initializing Silero VAD pipeline..."},
                                   {"pipeline-asr", "ready", "Silero VAD pipeline ready"},
                                   {"mt", "loading", "Preparing..."},
                                   {"mt", "warning", translation::router_unavailable_text()},
                                   {"pipeline", "ready", "Pipeline ready"},
                               }));
  EXPECT_TRUE(p.has_recognition_engine());
  EXPECT_FALSE(p.is_running());
  EXPECT_EQ(p.active_asr_model(), kStreaming);
  ASSERT_TRUE(p.asr_diagnostics().has_value());
  // A find result of 0 means the id starts with this text, so an ending such as "_int8" is
  // allowed.
  EXPECT_EQ(p.asr_diagnostics()->at("asr_model_id").get<std::string>().find("streaming_zipformer_en"), 0U);
  // No router service in this build: the pipeline holds the one that refuses.
  EXPECT_NE(p.mt_router(), nullptr);
  // A successful init is not enough to start audio: with only an engine configuration given, the
  // call is refused as NotAvailable. Stopping succeeds although nothing runs.
  EXPECT_EQ(p.start_audio(AudioStartRequest{true, false, std::nullopt, std::nullopt}).error().kind, PipelineError::Kind::NotAvailable);
  EXPECT_TRUE(p.stop().has_value());
}

// has_recognizers_for asks whether every selected stream has a recognizer, so selecting none is
// met once an engine exists, even one without models. has_usable_recognizer needs at least one, so
// it is false for the same selection. Before init both are false, whatever is selected.
TEST(TranslationPipeline, ReadinessByModelsAndSelection) {
  TranslationPipeline loaded(Services{}.engine(generated_models()));
  ASSERT_TRUE(loaded.init(config_for("sherpa/streaming_zipformer_en_int8")).has_value());
  TranslationPipeline missing(Services{}.engine(no_models()));
  ASSERT_TRUE(missing.init(config_for("sherpa/streaming_zipformer_en_int8")).has_value());
  TranslationPipeline never(Services{}.engine(generated_models()));

  const struct {
    const char* name;
    // Held by reference, so the three pipelines are declared above the table and outlive it.
    const TranslationPipeline& p;
    bool mic, desktop;
    bool ready, any, pending;
  } cases[] = {
      {"loaded both", loaded, true, true, true, true, false},
      {"loaded mic", loaded, true, false, true, true, false},
      {"loaded none", loaded, false, false, true, false, false},
      {"missing both", missing, true, true, false, false, false},
      {"missing none", missing, false, false, true, false, false},
      {"no init", never, true, true, false, false, false},
      {"no init, none selected", never, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.has_recognizers_for(c.mic, c.desktop), c.ready) << c.name;
    EXPECT_EQ(c.p.has_usable_recognizer(c.mic, c.desktop), c.any) << c.name;
    EXPECT_EQ(c.p.has_qwen_lanes(c.mic, c.desktop), c.pending) << c.name;
  }
  // Without live recognizers the name comes from the model id.
  EXPECT_TRUE(missing.has_recognition_engine());
  // The id "sherpa/streaming_zipformer_en_int8" loses the part up to the slash and the "_int8"
  // ending. With loaded recognizers the name is the full kStreaming, ending included.
  EXPECT_EQ(missing.active_asr_model(), "streaming_zipformer_en");
  // Never initialized, so the name is derived from the default model id, which happens to be the
  // same one.
  EXPECT_EQ(never.active_asr_model(), "streaming_zipformer_en");
  EXPECT_EQ(never.asr_diagnostics(), std::nullopt);
}

// The preload says "ready" only of recognizers that loaded; models not installed yet are a note,
// not a warning.
TEST(TranslationPipeline, PreloadIsCalledReadyOnlyWhenItsRecognizersLoaded) {
  const struct {
    const char* name;
    fs::path models;
    bool ready;
  } cases[] = {{"models on disk", generated_models(), true}, {"no models", no_models(), false}};
  for (const auto& c : cases) {
    // Two captures at different levels: the info one sees the note, and the warn one shows that it
    // was not raised as a warning. Both come before init, which does the preloading.
    testing::CapturedLog log(log::Level::info);
    testing::CapturedLog warnings(log::Level::warn);
    TranslationPipeline p(Services{}.engine(c.models));
    ASSERT_TRUE(p.init(config_for("sherpa/streaming_zipformer_en_int8")).has_value()) << c.name;
    EXPECT_EQ(logged(log, "ASR models preloaded - ready for instant recognition"), c.ready) << c.name;
    // The two streams share one model, so a missing folder gives 0 of 2 and never 1 of 2.
    EXPECT_EQ(logged(log, "ASR models preloaded for 0 of 2 streams"), !c.ready) << c.name;
    EXPECT_FALSE(logged(warnings, "ASR models preloaded")) << c.name;
  }
}

// The refusal leaves no trace: no row is emitted, initialized_for stays empty, and asr_model still
// gives the default instead of the "sherpa/x" that was asked for.
TEST(TranslationPipeline, WithoutRecognitionServiceInitIsRefused) {
  auto sink = std::make_shared<RecordingSink>();
  TranslationPipeline p(PipelineServices{});
  p.set_event_sink(sink);
  const auto r = p.init(config_for("sherpa/x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, PipelineError::Kind::NotAvailable);
  EXPECT_FALSE(p.has_recognition_engine());
  EXPECT_EQ(p.initialized_for(), std::nullopt);
  EXPECT_EQ(sink->size(), 0U);
  EXPECT_EQ(p.asr_model(), TranslationPipeline::kDefaultAsrModel);
}

// Without a sink init skips the hotword export altogether, but still makes the engine and the
// router. A caller who wants hotwords has to set the sink before init.
TEST(TranslationPipeline, WithoutSinkNoEventsAndNoHotwordsButEngineAndRouter) {
  auto hotwords = std::make_shared<ScriptedHotwords>();
  TranslationPipeline p(Services{}.engine(no_models()).hotwords(hotwords));
  ASSERT_TRUE(p.init(config_for("sherpa/a")).has_value());
  EXPECT_TRUE(hotwords->exported.empty());
  EXPECT_TRUE(p.has_recognition_engine());
  EXPECT_NE(p.mt_router(), nullptr);
}

// One export per distinct language, the microphone's before the desktop's, with auto left out as
// it names none. So en/ja exports en then ja, ja/ja exports ja once, and auto/auto exports
// nothing.
TEST(TranslationPipeline, HotwordsPerDistinctSpokenLanguage) {
  const struct {
    std::string mic, desktop;
    std::vector<std::string> exported;
  } cases[] = {
      {"ja", "ja", {"ja"}},
      {"auto", "ja", {"ja"}},
      {"en", "ja", {"en", "ja"}},
      {"auto", "auto", {}},
      {"ko", "en", {"ko", "en"}},  // a failed export is logged; the next language still loads
  };
  for (const auto& c : cases) {
    auto hotwords = std::make_shared<ScriptedHotwords>();
    TranslationPipeline p(Services{}.engine(no_models()).hotwords(hotwords));
    // Needed although its rows are not read: without a sink init would export nothing.
    p.set_event_sink(std::make_shared<RecordingSink>());
    // Comes before init, which takes the languages to export from here.
    p.update_languages("en", c.mic, c.desktop);
    testing::CapturedLog log(log::Level::info);
    ASSERT_TRUE(p.init(config_for("sherpa/a")).has_value());
    EXPECT_EQ(hotwords->exported, c.exported) << c.mic << "/" << c.desktop;
    EXPECT_EQ(logged(log, "[HOTWORD] Failed to load hotwords for ko: dictionary unreadable"), c.mic == "ko");
    // Each exported language's merged list reaches the engine (12 bytes: "HELLO\nWORLD\n").
    for (const std::string& language : c.exported) {
      // The expectation turns round for ko: its export failed, so the line must be missing there
      // and present for the others.
      EXPECT_EQ(logged(log, "[HOTWORD] Registered hotwords for " + language + ": 12 bytes (changed=true)"),
                language != "ko")
          << language;
    }
  }
}

// Init asks for a selection in five fixed languages, whatever init_all_languages reported. The
// script has models for ja and fr: ja is asked for and registered, while fr is never asked for,
// though the closing log line still names it.
TEST(TranslationPipeline, RnnlmsOnlyForTheFiveLanguagesThatHaveOne) {
  auto rnnlm = std::make_shared<ScriptedRnnlm>();
  Services services;
  services.engine(no_models()).s.rnnlm = rnnlm;
  TranslationPipeline p(services);
  testing::CapturedLog log(log::Level::info);
  ASSERT_TRUE(p.init(config_for("sherpa/a")).has_value());
  EXPECT_EQ(rnnlm->asked, (std::vector<std::string>{"en", "zh", "ja", "ko", "vi"}));
  EXPECT_TRUE(logged(log, "[RNNLM] Registered RNNLM for ja"));
  EXPECT_FALSE(logged(log, "[RNNLM] Registered RNNLM for fr"));
  EXPECT_TRUE(logged(log, "[RNNLM] Initialized selections for languages: ja, fr"));
}

// The engine's lifecycle over a real model folder: init registers the base model; the game's
// event hands its languages to the pipeline, which registers the game's model; a language
// left without a model is cleared; a language the recognizers do not take is passed over.
TEST(TranslationPipeline, RefreshedRnnlmsFollowTheLifecycleOfTheLanguagesThatChanged) {
  auto dir = testing::TempDir::create("kavrel-pipeline-rnnlm-");
  ASSERT_TRUE(dir) << dir.error();
  const fs::path root = dir->path();
  // ja has a base model and a game model, de only a game one. The game therefore changes both
  // languages, of which the recognizers take only ja.
  testing::write_file(root / "base/ja/rescore.int8.onnx");
  testing::write_file(root / "games/arena/ja/rescore.int8.onnx");
  testing::write_file(root / "games/arena/de/rescore.int8.onnx");
  auto lifecycle = std::make_shared<rnnlm::RnnlmLifecycle>(root);
  Services services;
  services.engine(no_models()).s.rnnlm = rnnlm_port(lifecycle);
  TranslationPipeline p(services);
  ASSERT_TRUE(p.init(config_for("sherpa/a")).has_value());

  // Starts after init, so the registration of the base model is not among the lines.
  testing::CapturedLog log(log::Level::info);
  const auto changed = lifecycle->on_game_detected("arena");
  EXPECT_EQ(changed, (std::vector<std::string>{"ja", "de"}));
  p.refresh_rnnlms(changed);
  p.refresh_rnnlms(changed);  // nothing new: registered once
  const std::string game_model = (root / "games/arena/ja/rescore.int8.onnx").string();
  auto lines = log.snapshot();
  // Counts lines equal to the full text, not lines containing it. The path shows that the game's
  // model was registered and not the base one, and the count of 1 shows that the repeated refresh
  // added nothing.
  EXPECT_EQ(std::ranges::count(lines, "[RNNLM] Registered RNNLM for ja (lodr=none): " + game_model), 1);
  EXPECT_FALSE(logged(log, "RNNLM for de (lodr"));

  // Removed before the game closes, because ja would otherwise fall back to its base model and
  // there would be nothing to clear.
  fs::remove(root / "base/ja/rescore.int8.onnx");
  p.refresh_rnnlms(lifecycle->on_game_closed());
  EXPECT_TRUE(logged(log, "[RNNLM] Cleared RNNLM for ja"));
}

TEST(TranslationPipeline, SecondInitReplacesEngineRouterAndModels) {
  // make_router writes to this by reference at each init, so it is declared before the services
  // and the pipeline that hold the callback.
  std::vector<MtRouterConfig> seen;
  Services services;
  services.engine(no_models()).s.make_router = [&](const MtRouterConfig& c, std::shared_ptr<host::NetworkMonitor>) {
    seen.push_back(c);
    return std::make_shared<RefusingRouter>();
  };
  TranslationPipeline p(services);
  auto sink = std::make_shared<RecordingSink>();
  p.set_event_sink(sink);
  testing::CapturedLog log(log::Level::warn);
  ASSERT_TRUE(p.init(config_for("sherpa/first_int8", "mt-1")).has_value());
  // Taken before the second init, so the checks below can tell a new object from a reused one.
  const auto engine = p.asr_engine();
  const auto router = p.mt_router();
  auto second = config_for("sherpa/second_fp16", "mt-2");
  // Makes the second router configuration differ from the default one, so seen can show that each
  // init passed on its own.
  second.router.cache_capacity = 7;
  ASSERT_TRUE(p.init(second).has_value());

  EXPECT_NE(p.asr_engine(), engine);
  EXPECT_NE(p.mt_router(), router);
  EXPECT_EQ(p.asr_model(), "sherpa/second_fp16");
  EXPECT_EQ(p.mt_model(), "mt-2");
  EXPECT_EQ(p.initialized_for(), second);
  // "sherpa/second_fp16" loses its prefix and its "_fp16" ending, just as "_int8" is cut
  // elsewhere.
  EXPECT_EQ(p.active_asr_model(), "second");
  EXPECT_EQ(seen, (std::vector<MtRouterConfig>{MtRouterConfig{}, second.router}));
  EXPECT_TRUE(logged(log, "No network monitor available for MT router"));
  const auto rows = sink->init_rows();
  // One row for each init. The missing network monitor brings a log warning but does not change
  // the row.
  EXPECT_EQ(std::ranges::count(rows, std::vector<std::string>{"mt", "ready", "Cloud MT ready"}), 2);
}

// The start's list says what its cloud check found, and whether this computer translates meanwhile.
TEST(TranslationPipeline, TheTranslationRowSaysWhetherTheCloudAnswered) {
  // No check and a positive check give the same ready row. Only a negative one changes the
  // message, and then the router's local_fallback picks the level: ready if it is true, warning if
  // not.
  const struct {
    std::optional<bool> cloud;  // none: no start checked it (a session the host feeds)
    bool local;
    std::vector<std::string> row;
  } rows[] = {
      {std::nullopt, true, {"mt", "ready", "Cloud MT ready"}},
      {true, true, {"mt", "ready", "Cloud MT ready"}},
      {false, true, {"mt", "ready", "The Kavrel cloud service is not answering"}},
      {false, false, {"mt", "warning", "The Kavrel cloud service is not answering"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row.back());
    Services services;
    const bool local = row.local;
    services.engine(no_models()).s.make_router = [local](const MtRouterConfig&, std::shared_ptr<host::NetworkMonitor>) {
      return std::make_shared<RefusingRouter>(local);
    };
    TranslationPipeline p(services);
    auto sink = std::make_shared<RecordingSink>();
    p.set_event_sink(sink);
    // Skipped when the case has no value, since never calling it is the first case itself. It has
    // to precede init, which emits the row.
    if (row.cloud) p.set_cloud_mt_available(*row.cloud);
    ASSERT_TRUE(p.init(config_for("sherpa/first_int8", "mt-1")).has_value());
    const auto rows_seen = sink->init_rows();
    std::vector<std::vector<std::string>> mt_rows;
    for (const auto& r : rows_seen) {
      // Drops the "loading" row that comes first, leaving the one row that states the result.
      if (r.front() == "mt" && r[1] != "loading") mt_rows.push_back(r);
    }
    EXPECT_EQ(mt_rows, (std::vector<std::vector<std::string>>{row.row}));
  }
}

// A record depends on the token service alone: a missing callback counts like one that refuses.
// Without init the record is still made and its kind is still Local, but there is no backend
// label.
TEST(TranslationPipeline, RouteRecordOnlyWhileSignedIn) {
  const std::vector<std::string> texts{"ab", "c"};
  const struct {
    const char* name;
    std::function<bool()> token;
    bool init;
    std::optional<RouteKind> kind;
  } cases[] = {
      {"no token service", nullptr, true, std::nullopt},
      {"token refused", [] { return false; }, true, std::nullopt},
      {"signed in, local recognizer", [] { return true; }, true, RouteKind::Local},
      {"signed in, no engine", [] { return true; }, false, RouteKind::Local},
  };
  for (const auto& c : cases) {
    Services services;
    services.engine(generated_models()).s.service_token_valid = c.token;
    TranslationPipeline p(services);
    if (c.init) {
      ASSERT_TRUE(p.init(config_for("sherpa/streaming_zipformer_en_int8")).has_value());
    }
    const auto r = p.describe_mt_route(0, 900, texts, "id-1");
    ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->kind, *c.kind) << c.name;
    // "ab" and "c" together have 2 + 1 = 3 characters.
    EXPECT_EQ(r->total_chars, 3U);
    EXPECT_EQ(r->speech_ms, 900U);
    EXPECT_TRUE(r->id_hash_present);
    EXPECT_EQ(p.backend_label(0), c.init ? std::optional<std::string>{"sherpa-local"} : std::nullopt);
  }
}

// None of these queries needs init. With gaming mode on, domain() is empty until set; without a
// gaming view it is the general one.
TEST(TranslationPipeline, DomainGlossaryAndRouterSnapshot) {
  auto hotwords = std::make_shared<ScriptedHotwords>();
  Services services;
  services.hotwords(hotwords).s.gaming = std::make_shared<FixedGamingView>();
  TranslationPipeline gaming(services);
  EXPECT_EQ(gaming.domain(), std::nullopt);  // the game's domain applies
  gaming.set_domain(Domain{"gaming", "some_game"});
  ASSERT_TRUE(gaming.domain().has_value());
  EXPECT_EQ(gaming.domain()->context, "some_game");
  EXPECT_EQ(gaming.term_mappings("en", "ja"), (TermPairs{{"tank", "\xE3\x82\xBF\xE3\x83\xB3\xE3\x82\xAF"}}));

  TranslationPipeline plain(PipelineServices{});
  ASSERT_TRUE(plain.domain().has_value());
  EXPECT_EQ(plain.domain()->category, "general");
  // Without a hotword manager the answer is nullopt, not an empty list.
  EXPECT_EQ(plain.term_mappings("en", "ja"), std::nullopt);
  EXPECT_EQ(plain.router_snapshot(), RouterSnapshot{});
}

// A recognizer that loads while the session runs loads beside the router, not on its thread: the
// game's lane, whose model is installed mid-session, waits for it with its speech kept, while the
// microphone's speech is taken and decoded meanwhile. The build is held up by another build
// holding the process's build permit (a large model loading elsewhere).
TEST(TranslationPipeline, ARecognizerLoadingMidSessionStallsNeitherTheRouterNorTheOtherLanes) {
  static constexpr const char* kHeard = "fast_conformer_de_int8";
  static constexpr const char* kLate = "fast_conformer_es_int8";
  // The silence after the speech gives the detector an end to the utterance, which a final result
  // needs.
  auto clip = test::speech_between_silences(0.5, 1.5);
  ASSERT_TRUE(clip) << clip.error();
  auto late = testing::TempDir::create("kavrel-pipeline-late-model-");
  ASSERT_TRUE(late) << late.error();
  auto created = runtime::Runtime::create();
  ASSERT_TRUE(created.has_value());
  Services services;
  services.s.runtime = std::shared_ptr<runtime::Runtime>(std::move(*created));
  // The microphone's model is installed; the lanes' model is not, until the session runs.
  services.s.asr_engine_config = [root = late->path()] {
    // Starts from the common configuration to keep its runtime and voice detector, then replaces
    // only the lookup and the choice of model.
    asr::engine::PipelineAsrEngine::Config c = engine_config(generated_models())();
    c.models.resolve = [root](std::string_view id) -> std::optional<asr::SherpaModelConfig> {
      if (id == kHeard) return test::generated_ctc(generated_models() / "nemo_ctc", kHeard);
      // Points into the temporary folder, which has no nemo_ctc until the test copies it in.
      if (id == kLate) return test::generated_ctc(root / "nemo_ctc", kLate);
      return std::nullopt;
    };
    // Stream 0, the microphone, gets the installed model and every other stream the late one.
    c.chooser = [](std::uint32_t stream) { return std::optional<std::string>{stream == 0 ? kHeard : kLate}; };
    return c;
  };
  TranslationPipeline p(services);
  ASSERT_TRUE(p.init(config_for("sherpa/streaming_zipformer_en_int8")).has_value());
  const auto engine = p.asr_engine();
  ASSERT_TRUE(engine);
  // The starting point of the test: if stream 1 already had a recognizer, the checks below would
  // prove nothing.
  ASSERT_FALSE(engine->engine->has_recognizer(1));

  auto mic = audio::CaptureRing::create();
  auto sources = audio::AudioSources::create();
  intake::PipelineAudioRouter router(engine_recognizer(engine), mic, sources);
  auto [tx, rx] = intake::result_channel();
  {
    // The router is started, ticked and stopped under its own lock. This scope ends before the
    // ticker starts, since each tick takes the same lock.
    auto held = router.lock();
    ASSERT_TRUE(router.start(std::move(tx)));
  }
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> ticks{0};
  // While this thread runs the test uses EXPECT only. A failed ASSERT would return at once and
  // destroy a thread that has not been joined, which ends the whole process.
  std::thread ticker([&] {
    while (!done.load()) {
      {
        // The inner scope frees the lock before the sleep, so the ticker does not hold it between
        // ticks.
        auto held = router.lock();
        (void)router.tick();
      }
      // Counted after tick() has returned, so a tick that blocks shows as a counter standing
      // still.
      ++ticks;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<intake::AsrStreamMessage> results;
  // Collects the router's results until `met` holds; false if it never does.
  const auto until = [&](auto met) {
    // The time limit turns a stall into a failed check instead of a test that hangs.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The condition is tested before the channel is drained, so a new result counts on the next
    // round. Results stay in the vector, and a later wait can be met by one that came earlier.
    while (!met()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      while (auto m = rx.try_recv()) results.push_back(std::move(*m));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  const auto final_of = [&](std::uint32_t stream) {
    return std::ranges::any_of(results, [&](const intake::AsrStreamMessage& m) {
      return m.stream == stream && m.result.is_final && !m.result.text.empty();
    });
  };
  const auto game_ring = sources->game()->ring;
  // True once the ring's cursor has reached its length, which is taken to mean that the game's
  // samples have all been read. One lock covers both values, so they belong to the same moment.
  const auto game_read = [&] {
    auto held = game_ring->lock();
    return held.cursor() == held.len();
  };

  {
    // Taken before the copy. Once the files are there a build may begin, and without the permit
    // already held it could finish before the checks below.
    std::unique_lock permit(asr::engine::recognizer_build_lock());
    fs::copy(generated_models() / "nemo_ctc", late->path() / "nemo_ctc", fs::copy_options::recursive);
    // Both speak at once, as the capture delivers them.
    const std::span<const float> audio{clip->audio};
    auto due = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < audio.size(); at += intake::kRouterChunk) {
      // The last chunk may be shorter: audio of two and a half chunks gives two full ones and a
      // half.
      const auto chunk = audio.subspan(at, std::min(intake::kRouterChunk, audio.size() - at));
      game_ring->lock().push_samples(chunk);
      mic->lock().push_samples(chunk);
      // Each due time is counted from the one before, not from now, so the time spent pushing does
      // not add up and slow the delivery.
      due += std::chrono::milliseconds(intake::kTickMs);
      std::this_thread::sleep_until(due);
    }
    // Waits for the game's samples to be read as well as for the microphone's result. Only then is
    // the lane holding speech that it cannot decode yet.
    const bool mic_heard = until([&] { return final_of(0) && game_read(); });
    const std::uint64_t ticked = ticks.load();
    // Needs at least 11 further ticks, so one that was already under way does not pass for
    // progress.
    const bool ticking = until([&] { return ticks.load() > ticked + 10; });
    // Checked while the permit is held: once it goes, the build may end at any moment.
    EXPECT_FALSE(final_of(1)) << "the game lane had no recognizer to decode with yet";
    EXPECT_FALSE(engine->engine->has_recognizer(1));
    // Released by hand as soon as the timing no longer matters; the two checks after it use values
    // already taken.
    permit.unlock();
    EXPECT_TRUE(mic_heard) << "the microphone's speech waited for the game lane's recognizer";
    EXPECT_TRUE(ticking) << "the router's tick waited for the game lane's recognizer";
  }
  // Its recognizer in, the game lane decodes the speech it kept meanwhile.
  EXPECT_TRUE(until([&] { return final_of(1); })) << "the game lane's speech was lost while its model loaded";
  EXPECT_TRUE(engine->engine->has_recognizer(1));
  // The ticks that passed during the wait did not start a second build.
  EXPECT_EQ(engine->engine->builds_started(), 1u);
  // The order matters: the flag ends the loop, join waits for the last tick, and only then is the
  // router stopped.
  done = true;
  ticker.join();
  auto held = router.lock();
  router.stop();
}

// These values hold before init, and the readiness test leans on them when it expects a name from
// a pipeline that was never initialized.
TEST(TranslationPipeline, CreatedWithTheDocumentedDefaults) {
  TranslationPipeline p(PipelineServices{});
  EXPECT_EQ(p.asr_model(), "sherpa/streaming_zipformer_en_int8");
  EXPECT_EQ(p.mt_model(), "madlad400-int4-awq");
  EXPECT_EQ(p.languages(), (TranslationPipeline::Languages{"en", "en", "en"}));
  EXPECT_EQ(p.enabled_languages(), (std::vector<std::string>{"en", "zh", "ja", "ko", "vi"}));
  EXPECT_TRUE(p.recognition_languages().empty());
  EXPECT_FALSE(p.transcription_only());
  EXPECT_FALSE(p.conversation_mode());
  EXPECT_FALSE(p.cloud_mt_available());
  EXPECT_EQ(p.integration_mode(), 0);
  EXPECT_FALSE(p.is_running());
}

}  // namespace
}  // namespace kavrel::pipeline
