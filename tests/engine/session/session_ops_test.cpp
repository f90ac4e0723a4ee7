// The session's language, mode and record operations and the start-up preload, run in process
// on a controller with a recording pipeline (or an empty pipeline slot), a recording sink and a
// scripted resource store.

#include <algorithm>
#include <chrono>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/pipeline/quiet_pipeline.h"
#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "engine/asr/qwen/bias_terms.h"
#include "engine/pipeline/language/lang_mismatch.h"
#include "engine/pipeline/pipeline.h"
#include "engine/session/controller.h"
#include "engine/session/session_ops.h"
#include "engine/session/start_task.h"
#include "engine/session/tier/fetches.h"
#include "engine/zh_script/zh_script.h"
#include "tests/engine/session/tier/tier_test_support.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::session {
namespace {

namespace R = ops::records;
using tier::tier_test::RecordingSink;
using V = std::vector<std::string>;

// Logs the calls that carry session choices as "name:value".
class RecordingPipeline final : public testing::QuietPipeline {
 public:
  // When set, init() fails with this text and leaves the recognizer state as it was.
  std::optional<std::string> init_error;
  // Whether an initialisation loads a recognizer (a model is on disk).
  bool loads_model = true;

  std::expected<void, pipeline::PipelineError> init(const pipeline::PipelineConfig& config) override {
    // Noted before the error check, so a failed attempt still counts as an "init:" call. It also
    // has to come before the lock below, because note() takes the same non-recursive mutex.
    note("init:" + config.asr_model_id);
    if (init_error) return std::unexpected(pipeline::PipelineError::other(*init_error));
    std::lock_guard l(m_);
    recognizing_ = loads_model;
    return {};
  }
  bool has_usable_recognizer(bool mic, bool desktop) const override {
    std::lock_guard l(m_);
    // The per-lane override wins over what init() loaded. With {true, false}, asking for the
    // microphone gives true and asking for the desktop alone gives false. Asking for neither lane
    // gives false on both paths.
    if (lanes_recognizing) return (mic && lanes_recognizing->first) || (desktop && lanes_recognizing->second);
    return (mic || desktop) && recognizing_;
  }
  // Which lanes (mic, desktop) have a recognizer, whatever initialisation loaded.
  std::optional<std::pair<bool, bool>> lanes_recognizing;
  // Why the desktop lane cannot hear (its voice-activity detector did not open); none: it hears.
  std::optional<std::string> desktop_deaf;
  std::optional<std::string> cannot_hear(std::uint32_t stream) const override {
    // Stream 1 is the desktop lane; any other stream number is reported as hearing.
    return stream == 1 ? desktop_deaf : std::nullopt;
  }
  void update_languages(std::string_view native, std::string_view mic, std::string_view desktop) override {
    // The order is native, microphone, desktop, so a Japanese player with both lanes undecided
    // reads "languages:ja,auto,auto".
    note("languages:" + std::string(native) + "," + std::string(mic) + "," + std::string(desktop));
  }
  void set_event_sink(std::shared_ptr<host::EventSink>) override { note("event_sink"); }
  void set_transcription_only(bool enabled) override { note(std::string("transcription_only:") + (enabled ? "on" : "off")); }
  void set_conversation_mode(bool enabled) override { note(std::string("conversation:") + (enabled ? "on" : "off")); }
  void set_cloud_mt_available(bool available) override { note(std::string("cloud:") + (available ? "yes" : "no")); }
  void set_enabled_languages(std::vector<std::string> languages) override {
    note("enabled:" + nlohmann::json(languages).dump());
  }
  void set_integration_mode(std::uint8_t mode) override {
    mode_ = mode;
    note("integration:" + std::to_string(mode));
  }
  std::uint8_t integration_mode() const override { return mode_; }

  // Returns a copy made under the lock, so a test can look through it while the runtime's threads
  // go on adding calls.
  V calls() const {
    std::lock_guard l(m_);
    return calls_;
  }
  // The calls whose name starts with `prefix`.
  V calls_of(std::string_view prefix) const {
    V out;
    for (auto& c : calls())
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }

 private:
  // Takes m_ itself, so a caller must not already hold it.
  void note(std::string call) {
    std::lock_guard l(m_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex m_;
  V calls_;
  std::uint8_t mode_ = 0;
  bool recognizing_ = false;
};

class SessionOpsUnit : public ::testing::Test {
 protected:
  // Builds a fresh pipeline, settings store and controller, and may be called again within a test
  // to start over. The sink and the resource store are kept, so what they recorded carries over
  // from one call to the next. Without a pipeline the controller gets a null one, the empty slot.
  void make(bool with_pipeline, std::function<std::optional<SessionServices::CatalogueEntry>(std::string_view)>
                                      catalogue = {}) {
    pipe = with_pipeline ? std::make_shared<RecordingPipeline>() : nullptr;
    store = std::make_shared<SettingsStore>();
    SessionServices services;
    services.resources = resources;
    services.catalogue_entry = std::move(catalogue);
    controller = std::make_unique<SessionController>(*rt, sink, store, pipe, ControllerOptions{}, services);
  }
  // Tests start with a pipeline and an empty catalogue function; those that need something else
  // call make() again, which replaces this controller.
  void SetUp() override { make(true); }

  // Spawns the task on the runtime and blocks the test's thread until it ends, so the lines after
  // a call see its effects. A task returning void has no result to unpack and needs the separate
  // branch.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      rt->spawn(std::move(task)).join();
    } else {
      return std::move(*rt->spawn(std::move(task)).join());
    }
  }
  // The "pipeline-init-status" rows as "component status message".
  V status_rows(const RecordingSink& from) const {
    V out;
    for (const auto& [name, payload] : from.events()) {
      if (name != "pipeline-init-status") continue;
      // Rows keep the order in which they were emitted, and the preload test relies on that. All
      // three members have to be present as strings.
      out.push_back(payload["component"].get<std::string>() + " " + payload["status"].get<std::string>() + " " +
                    payload["message"].get<std::string>());
    }
    return out;
  }

  // Declared first and so destroyed last: the controller at the end of the list holds a reference
  // to this runtime and must be gone before it.
  std::unique_ptr<runtime::Runtime> rt = tier::tier_test::make_runtime();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<tier::tier_test::ScriptedResources> resources = std::make_shared<tier::tier_test::ScriptedResources>();
  std::shared_ptr<RecordingPipeline> pipe;
  std::shared_ptr<SettingsStore> store;
  std::unique_ptr<SessionController> controller;
};

// A lane given as nullopt is left absent from the request, which is different from naming "auto"
// explicitly.
R::SetLanguagesArgs languages(std::string native, std::optional<std::string> mic, std::optional<std::string> desktop) {
  R::SetLanguagesArgs args;
  args.native = std::move(native);
  args.mic_language = std::move(mic);
  args.desktop_language = std::move(desktop);
  return args;
}

TEST(SessionOpRules, RecognitionEntries) {
  struct Case {
    V codes;
    bool enabled;
    std::expected<V, std::string> want;
  };
  // Two different entries for one language are an error, while the same entry given again is
  // dropped: "zh" with "zh-Hant" is refused, but "ja" twice counts once. In the five-entry row
  // "EN" folds into "en" and "zh-TW" becomes "zh-Hant", leaving three, which is just within the
  // limit. The minimum of two holds only when the feature is enabled.
  const std::vector<Case> cases = {
      {{"zh", "zh-Hant"}, true, std::unexpected("Language 'zh-Hant' duplicates another entry in the set")},
      {{"en", "ja", "ko", "de"}, true, std::unexpected("At most 3 languages (4 given)")},
      {{"en"}, true, std::unexpected("Multi-language recognition needs at least two languages")},
      {{"en"}, false, V{"en"}},
      // Repeats of one entry are skipped before the count; Chinese keeps its script.
      {{"en", "EN", "zh-TW", "ja", "ja"}, true, V{"en", "zh-Hant", "ja"}},
      {{"en", "pl"}, true, std::unexpected("Language 'pl' is not available for multi-language recognition")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.codes).dump());
    EXPECT_EQ(ops_rules::recognition_entries(c.codes, c.enabled, asr::qwen::language_supported), c.want);
  }
}

TEST(SessionOpRules, FoldsListsAndRecordSettings) {
  // Script variants collapse before repeats are removed, and the first appearance sets the order:
  // "zh-Hant" becomes "zh", so the "zh" after it is already a repeat.
  EXPECT_EQ(ops_rules::fold_enabled_languages({"zh-Hant", "zh", "en", "en", "ja"}), (V{"zh", "en", "ja"}));

  const ops_rules::RecordSettings stored{R::RecordsChoice::Public, R::UtteranceAudio::Mic, 15000};
  R::RecordsArgs too_short;
  // 999 and 60001 lie one step outside the accepted range and 60000 is its upper end, so a shifted
  // bound would show here.
  too_short.utterance_audio_max_ms = 999;
  EXPECT_EQ(ops_rules::merge_records(stored, too_short).error(),
            "`utterance_audio_max_ms` must be 1000..=60000, not 999");
  R::RecordsArgs too_long;
  too_long.utterance_audio_max_ms = 60001;
  EXPECT_FALSE(ops_rules::merge_records(stored, too_long));
  R::RecordsArgs longest;
  longest.utterance_audio_max_ms = 60000;
  const auto merged = ops_rules::merge_records(stored, longest);
  ASSERT_TRUE(merged);
  // Only the length was given, so the other two members have to come from the stored settings.
  EXPECT_EQ(merged->records, R::RecordsChoice::Public);
  EXPECT_EQ(merged->utterance_audio, R::UtteranceAudio::Mic);
  EXPECT_EQ(merged->utterance_audio_max_ms, 60000u);
  EXPECT_EQ(ops_rules::records_log_line(*merged), "[RECORDS] records=Public, utterance_audio=Mic, max 60000 ms");
}

TEST(SessionOpRules, TranslationPreviews) {
  struct Case {
    std::uint8_t preference;
    bool api_key;
    bool want;
  };
  // Preference 0 depends on the key: previews are on without one and off with one. Preference 1 is
  // off even without a key, and 2 is on even with one.
  for (const auto& c : std::vector<Case>{{0, false, true}, {0, true, false}, {1, false, false}, {2, true, true}}) {
    SCOPED_TRACE(std::string(ops_rules::preference_text(c.preference)) + (c.api_key ? " api key" : ""));
    EXPECT_EQ(ops_rules::previews_effective(c.preference, c.api_key), c.want);
  }
}

// The pairs whose translators a start loads ahead: the game's language into the player's own,
// and in conversation mode the language the player speaks into the game's; nothing for a lane of
// one language or an unknown one, each pair once.
TEST(SessionOpRules, TranslatedPairs) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char *native, *mic, *desktop;
    P want;
  };
  // In the first row German game speech goes into English and the player's English into German.
  // With "auto" for the microphone the second direction drops out, and with "auto" for the desktop
  // both do, as each needs the game's language. "de-AT" counts as German, so a German player needs
  // no translator for it. In the fifth row the player already speaks the game's language, which
  // leaves one pair.
  const Case cases[] = {
      {"en", "en", "de", P{{"de", "en"}, {"en", "de"}}},
      {"en", "auto", "de", P{{"de", "en"}}},
      {"en", "en", "auto", P{}},
      {"de", "de", "de-AT", P{}},
      {"en", "de", "de", P{{"de", "en"}}},
      {"ja", "", "ko", P{{"ko", "ja"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.native) + " " + c.mic + " " + c.desktop);
    Settings settings;
    settings.languages.native = c.native;
    settings.languages.mic_language = c.mic;
    settings.languages.desktop_language = c.desktop;
    // On in all rows, because the second direction exists only in conversation mode; without it
    // the first row would give a single pair.
    settings.languages.conversation_mode = true;
    EXPECT_EQ(translated_pairs(settings), c.want);
  }
}

TEST_F(SessionOpsUnit, SetLanguagesStoresFoldedLanesAndUpdatesThePipeline) {
  auto reply = run(controller->set_languages(languages("zh-Hant", std::nullopt, "zh-Hant")));
  ASSERT_TRUE(reply) << reply.error().message();
  // The microphone was left out of the request and falls back to "auto", while the desktop's
  // "zh-Hant" is stored as plain "zh".
  EXPECT_EQ(reply->mic_language, "auto");
  EXPECT_EQ(reply->desktop_language, "zh");
  EXPECT_EQ(reply->native_recognition, "zh");
  const auto stored = store->current()->languages;
  EXPECT_EQ(stored.mic_language, "auto");
  EXPECT_EQ(stored.desktop_language, "zh");
  EXPECT_EQ(stored.native, reply->native);
  // The Traditional request of the desktop side is kept for the conversion of shown text.
  EXPECT_TRUE(zh_script::side_is_traditional(1));
  // The pipeline is told the folded lanes, not the codes that were asked for, and is told exactly
  // once.
  EXPECT_EQ(pipe->calls_of("languages:"), (V{"languages:" + reply->native + ",auto,zh"}));

  // Any microphone language is accepted.
  EXPECT_TRUE(run(controller->set_languages(languages("en", "xx", std::nullopt))));
  // The same code "xx" is refused as a native language in the next test; the microphone lane has
  // no such list.
  EXPECT_EQ(store->current()->languages.mic_language, "xx");
}

TEST_F(SessionOpsUnit, SetLanguagesRefusalsChangeNothing) {
  const auto before = store->current();
  auto native = run(controller->set_languages(languages("xx", std::nullopt, std::nullopt)));
  ASSERT_FALSE(native);
  // Builds the expected list from the engine's own table, quoted and joined with commas, so the
  // message check follows the table. Only the count below has to be changed by hand when a
  // language is added.
  std::string all;
  for (auto code : ops_rules::native_languages()) all += std::string(all.empty() ? "" : ", ") + "\"" + std::string(code) + "\"";
  EXPECT_EQ(native.error().message(), "Unsupported native language: 'xx'. Supported: [" + all + "]");
  EXPECT_EQ(ops_rules::native_languages().size(), 55u);

  // The native language is valid here, so the refusal comes from the desktop lane alone. The
  // stored settings must still be unchanged afterwards, which means that no half of the request
  // may be applied.
  auto desktop = run(controller->set_languages(languages("en", std::nullopt, "sw")));
  ASSERT_FALSE(desktop);
  EXPECT_TRUE(desktop.error().message().starts_with("Unsupported desktop language: 'sw'. Supported: [\"zh\", \"en\""))
      << desktop.error().message();
  EXPECT_EQ(store->current(), before);
  // Both refusals have to come before any call to the pipeline, or the running lanes would differ
  // from the stored settings.
  EXPECT_TRUE(pipe->calls().empty());
}

TEST_F(SessionOpsUnit, RecognitionLanguagesQueueTheFallbackModelOfTheFirstLanguage) {
  R::RecognitionLanguagesArgs args;
  // The order matters: the model fetched below belongs to the first language, so with English
  // first a different id would be expected.
  args.languages = {"de", "en"};
  args.enabled = true;
  auto status = run(controller->set_recognition_languages(args));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->enabled);
  EXPECT_EQ(status->languages, (V{"de", "en"}));
  EXPECT_EQ(status->max_languages, 3u);
  EXPECT_EQ(store->current()->languages.recognition_languages, (V{"de", "en"}));
  // No local decoder in this build: the first language's FP16 add-on is queued in the background.
  for (int i = 0; i < 12000 && resources->queued().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait above ends after 12000 polls of at least 5 ms, about a minute, so a fetch that was
  // never queued shows here as an empty list instead of a hang.
  EXPECT_EQ(resources->queued(), (V{"asr/fast-conformer-de-fp16"}));

  // Four languages are one over the limit of three. The request is refused and the two stored
  // before it stay in force.
  args.languages = {"en", "ja", "ko", "de"};
  const auto before = store->current();
  EXPECT_FALSE(run(controller->set_recognition_languages(args)));
  EXPECT_EQ(store->current(), before);
}

TEST_F(SessionOpsUnit, EnabledLanguagesAndConversationModeReachThePipeline) {
  R::EnabledLanguagesArgs enabled;
  enabled.enabled_languages = {"zh-Hant", "zh", "en", "en"};
  // Four entries shrink to two, and the reply, the stored settings and the pipeline all have to
  // carry the same folded list.
  EXPECT_EQ(run(controller->set_enabled_languages(enabled)), (V{"zh", "en"}));
  EXPECT_EQ(store->current()->languages.enabled_languages, (V{"zh", "en"}));

  R::ConversationModeArgs on;
  on.enabled = true;
  const auto reply = run(controller->set_conversation_mode(on));
  EXPECT_TRUE(reply.enabled);
  EXPECT_TRUE(reply.effective);
  EXPECT_TRUE(store->current()->languages.conversation_mode);
  run(controller->set_transcription_only(true));
  // Compares the complete list in order, so an additional or repeated pipeline call fails the test
  // as well.
  EXPECT_EQ(pipe->calls(), (V{R"(enabled:["zh","en"])", "conversation:on", "transcription_only:on"}));
}

TEST_F(SessionOpsUnit, IntegrationMode) {
  EXPECT_EQ(run(controller->set_integration_mode(2)).value(), "meeting");
  EXPECT_EQ(run(controller->integration_mode()), "meeting");
  EXPECT_EQ(pipe->calls(), (V{"integration:2"}));

  // Replaces the controller with one that has no pipeline. Reading the mode then falls back to
  // "gaming", while setting it is an error, because there is nothing to apply it to.
  make(false);
  EXPECT_EQ(run(controller->integration_mode()), "gaming");
  auto missing = run(controller->set_integration_mode(0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ops::OpErrorCode::NotReady);
  EXPECT_EQ(missing.error().message(), "Pipeline not available");
}

TEST_F(SessionOpsUnit, RecordsKeepAbsentMembers) {
  R::RecordsArgs first;
  first.records = R::RecordsChoice::Diagnostics;
  first.utterance_audio = R::UtteranceAudio::All;
  // The record operations return their reply directly, so unlike the language operations they do
  // not go through run().
  ASSERT_TRUE(controller->set_records(first));
  R::RecordsArgs bad;
  bad.utterance_audio_max_ms = 999;
  // The refused length must not disturb what the first call stored; the reply to the next valid
  // call shows both choices intact.
  EXPECT_FALSE(controller->set_records(bad));
  R::RecordsArgs limit;
  limit.utterance_audio_max_ms = 60000;
  const auto reply = controller->set_records(limit);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->records, R::RecordsChoice::Diagnostics);
  EXPECT_EQ(reply->utterance_audio, R::UtteranceAudio::All);
  EXPECT_EQ(controller->records().utterance_audio_max_ms, 60000u);
}

// Builds the preload's surroundings from fixed answers. The lambdas hold copies of their values,
// because the preload calls them after this function has returned and its parameters are gone. An
// empty muted value gives the preload no mute state at all, which is different from both sources
// being unmuted.
PreloadEnvironment environment(std::shared_ptr<host::EventSink> sink, bool runtime_loads,
                               std::optional<SourcesMuted> muted) {
  PreloadEnvironment env;
  env.progress = std::move(sink);
  env.load_runtime = [runtime_loads]() -> std::expected<void, std::string> {
    if (runtime_loads) return {};
    return std::unexpected(std::string("no runtime"));
  };
  env.muted = [muted] { return muted; };
  return env;
}

TEST_F(SessionOpsUnit, PreloadOutcomes) {
  const V opening = {"pipeline loading Initializing runtime...", "runtime loading Loading ONNX Runtime..."};
  struct Case {
    const char* what;
    bool with_pipeline;
    bool runtime_loads;
    std::optional<SourcesMuted> muted;
    std::optional<std::string> init_error;
    bool initialized;
    bool deferred;
    V tail;  // the rows after the runtime's
    bool loads_model = true;
  };
  // Loading is put off only when both sources are muted; in the second case one still sounds, so
  // the pipeline is initialised, and the absent runtime does not prevent that. The empty slot is
  // neither initialised nor deferred, and its rows stop after the loading one.
  const std::vector<Case> cases = {
      {"both sources muted", true, true, SourcesMuted{true, true}, std::nullopt, false, true,
       {"asr loading Loading ASR...", "asr ready Speech models load when a session starts"}},
      {"no runtime, pipeline still initialised", true, false, SourcesMuted{true, false}, std::nullopt, true, false,
       {"asr loading Loading ASR..."}},
      {"empty pipeline slot", false, true, std::nullopt, std::nullopt, false, false, {"asr loading Loading ASR..."}},
      {"initialisation fails", true, true, std::nullopt, "no model", false, false,
       {"asr loading Loading ASR...", "asr warning ASR model not available"}},
      // Initialised, but no recognizer could be loaded: that is no ready recognition.
      {"initialised without a model to load", true, true, std::nullopt, std::nullopt, true, false,
       {"asr loading Loading ASR...", "asr warning ASR model not available"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.with_pipeline);
    // Null in the empty-slot case, so the script is set only where there is a pipeline to carry it
    // out.
    if (pipe) {
      pipe->init_error = c.init_error;
      pipe->loads_model = c.loads_model;
    }
    auto progress = std::make_shared<RecordingSink>();
    Settings settings;
    settings.languages.native = "ja";
    const bool initialized = run(controller->preload(settings, environment(progress, c.runtime_loads, c.muted)));
    EXPECT_EQ(initialized, c.initialized);
    EXPECT_EQ(controller->models_deferred(), c.deferred);
    EXPECT_EQ(store->current()->languages.native, "ja");
    auto rows = status_rows(*progress);
    // Fatal, because the lines below index the third row and cut the list at that point.
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(V(rows.begin(), rows.begin() + 2), opening);
    // Only the start of the row is compared, as what follows the bracket is not fixed.
    EXPECT_EQ(rows[2].starts_with(c.runtime_loads ? "runtime ready Runtime ready (" : "runtime warning ONNX Runtime not available"), true) << rows[2];
    V tail(rows.begin() + 3, rows.end());
    // The ready row has a variable ending and cannot stand in the table. It is checked by its
    // beginning and then removed, so the comparison after this block is left with the loading row
    // alone.
    if (c.initialized && c.loads_model) {
      ASSERT_EQ(tail.size(), 2u);
      EXPECT_TRUE(tail[1].starts_with("asr ready ASR ready (")) << tail[1];
      tail.pop_back();
    }
    EXPECT_EQ(tail, c.tail);
    if (pipe) {
      // The languages reach the pipeline even when its initialisation is put off or fails.
      EXPECT_EQ(pipe->calls_of("languages:"), (V{"languages:ja,auto,auto"}));
      // No initialisation is expected only when the mute state is known and both sources are
      // muted. The failing case still counts one, since the attempt itself is noted.
      EXPECT_EQ(pipe->calls_of("init:").size(), c.muted && c.muted->mic && c.muted->desktop ? 0u : 1u);
    }
  }
}

// Whether a session could recognise now, and which models the settings lack: the start page's
// answer. Installed here means on disk; a model on disk that no initialisation loaded yet is
// neither ready nor missing (it loads at the start).
TEST_F(SessionOpsUnit, ReadinessSaysWhetherASessionCanRecogniseAndWhatIsMissing) {
  using Entry = SessionServices::CatalogueEntry;
  struct Case {
    const char* what;
    bool with_pipeline;
    // Initialises the pipeline directly rather than through the preload, so readiness is judged by
    // what the pipeline answers.
    bool initialise;
    bool loads_model;
    std::optional<Entry> english;
    const char* reply;
  };
  // The two entries differ only in the flag for files on disk, so any difference between their
  // replies comes from that flag.
  const Entry absent{"sherpa/zipformer-en", false, "English (Zipformer)", "/models/asr/zipformer-en"};
  const Entry present{"sherpa/zipformer-en", true, "English (Zipformer)", "/models/asr/zipformer-en"};
  // Both lanes are set to English in these cases, yet a missing model is listed once, so the list
  // goes by language and not by lane. Without a catalogue entry the row stays, with nulls and
  // available false, so the page can still name the language.
  const std::vector<Case> cases = {
      {"no model on disk, nothing loaded", true, false, false, absent,
       R"j({"loading":false,"missing":[{"available":true,"folder":"/models/asr/zipformer-en","language":"en","model":"sherpa/zipformer-en",)j"
       R"j("name":"English (Zipformer)","shownFolder":"/models/asr/zipformer-en"}],"ready":false})j"},
      {"initialised, but no model could load", true, true, false, absent,
       R"j({"loading":false,"missing":[{"available":true,"folder":"/models/asr/zipformer-en","language":"en","model":"sherpa/zipformer-en",)j"
       R"j("name":"English (Zipformer)","shownFolder":"/models/asr/zipformer-en"}],"ready":false})j"},
      {"no model exists for the language", true, true, false, std::nullopt,
       R"j({"loading":false,"missing":[{"available":false,"folder":null,"language":"en","model":null,"name":null,"shownFolder":null}],"ready":false})j"},
      {"on disk, loads at the start", true, false, false, present, R"j({"loading":false,"missing":[],"ready":false})j"},
      {"loaded", true, true, true, present, R"j({"loading":false,"missing":[],"ready":true})j"},
      {"no pipeline", false, false, false, absent,
       R"j({"loading":false,"missing":[{"available":true,"folder":"/models/asr/zipformer-en","language":"en","model":"sherpa/zipformer-en",)j"
       R"j("name":"English (Zipformer)","shownFolder":"/models/asr/zipformer-en"}],"ready":false})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Any language other than English gets an installed model, so the player's native Japanese can
    // never add a row of its own to the missing list.
    make(c.with_pipeline, [english = c.english](std::string_view language) -> std::optional<Entry> {
      if (language == "en") return english;
      return Entry{"sherpa/other", true, "Other", "/models/other"};
    });
    Settings settings;
    settings.languages.native = "ja";
    settings.languages.mic_language = "en";
    settings.languages.desktop_language = "en";
    store->replace(settings);
    if (c.initialise) {
      pipe->loads_model = c.loads_model;
      ASSERT_TRUE(pipe->init(pipeline::PipelineConfig{}));
    }
    // (Each lane's own line is the next test's.)
    json::Value reply = run(controller->readiness());
    ASSERT_TRUE(reply.contains("lanes")) << reply.dump();
    // Taken out after checking that it is there, so the rest of the reply can be compared as one
    // exact text.
    reply.erase("lanes");
    EXPECT_EQ(reply.dump(), c.reply);
  }
}

// The page asks where the engine stands as soon as the preload reports its outcome: by then the
// preload has let go of the pipeline, so the answer is the outcome, never "still loading".
// The start-up's line names the recognizer the initialisation loads for the languages heard (the
// installed Whisper model where the language's own is not there), none while nothing is on disk,
// and no translator: which one serves is the router's, not the configured id's.
TEST_F(SessionOpsUnit, PreloadNamesTheModelItLoads) {
  using Entry = SessionServices::CatalogueEntry;
  const struct {
    const char* what;
    std::optional<Entry> entry;
    const char* named;
  } cases[] = {
      {"the installed Whisper model serves English", Entry{"whisper_tiny", true}, "ASR=whisper_tiny,"},
      {"nothing installed yet", Entry{"streaming_zipformer_en_int8", false}, "ASR=none installed yet,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Answers the same entry for whichever language is asked, so the line must name it regardless
    // of which lane the preload looks up first.
    make(true, [entry = c.entry](std::string_view) { return entry; });
    testing::CapturedLog log(log::Level::info);
    Settings settings;
    settings.languages.native = "ja";
    settings.languages.mic_language = "en";
    settings.languages.desktop_language = "en";
    // Both configured ids differ from what the line should name. If "zipformer" appears in the
    // installed case, or "madlad" in either, a configured id was printed in place of the model
    // chosen.
    settings.models.asr_model_id = "sherpa/streaming_zipformer_en_int8";
    settings.models.mt_model_id = "madlad400-int4-awq";
    (void)run(controller->preload(settings, environment(std::make_shared<RecordingSink>(), true, std::nullopt)));
    // Stays empty when no such line was logged. The first check below then fails, so the two that
    // look for absent words cannot pass unnoticed on their own.
    std::string line;
    for (const std::string& l : log.snapshot())
      if (l.find("Eagerly initializing pipeline at app startup") != std::string::npos) line = l;
    EXPECT_NE(line.find(c.named), std::string::npos) << line;
    EXPECT_EQ(line.find("madlad"), std::string::npos) << line;
    // Skipped for the other case, whose catalogue entry itself has "zipformer" in its id.
    if (c.entry->files_present) {
      EXPECT_EQ(line.find("zipformer"), std::string::npos) << line;
    }
  }
}

TEST_F(SessionOpsUnit, ReadinessAskedOnThePreloadsLastReportIsNotLoading) {
  // Asks "session.readiness" from inside the report of the preload's outcome, as the page does on
  // hearing it, and keeps each answer.
  class AskingSink final : public host::EventSink {
   public:
    explicit AskingSink(SessionController& controller) : controller_(controller) {}
    void emit(std::string_view name, const json::Value& payload) override {
      // Lets through only the recognition row that carries an outcome, whether ready or warning.
      // The runtime's rows and the loading row are ignored, because the preload is still at work
      // when they are sent.
      if (name != events::kPipelineInitStatus || payload.value("component", "") != "asr" ||
          payload.value("status", "") == "loading")
        return;
      // A private context driven right here completes the question inside emit(), before the
      // preload can go on. The answer thus shows the state at the moment of the report, not some
      // time after it.
      boost::asio::io_context io;
      boost::asio::co_spawn(io, controller_.readiness(), [this](std::exception_ptr e, json::Value reply) {
        // A question that ends in an exception leaves no answer behind, and the count checked
        // after the preload then fails.
        if (!e) answers.push_back(std::move(reply));
      });
      io.run();
    }
    std::vector<json::Value> answers;

   private:
    SessionController& controller_;
  };
  struct Case {
    const char* what;
    std::optional<SourcesMuted> muted;
    std::optional<std::string> init_error;
    bool loads_model;
    bool ready;
  };
  // The flag for loading must be false in all four cases, including the first, where the models
  // are put off until a session starts. Only the last case has a recognizer and is ready.
  const std::vector<Case> cases = {
      {"both sources muted", SourcesMuted{true, true}, std::nullopt, true, false},
      {"initialisation fails", std::nullopt, "no model", true, false},
      {"initialised without a model to load", std::nullopt, std::nullopt, false, false},
      {"loaded", std::nullopt, std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make(true);
    pipe->init_error = c.init_error;
    pipe->loads_model = c.loads_model;
    // Created after make(), because it keeps a reference to the controller that make() has just
    // built.
    auto asking = std::make_shared<AskingSink>(*controller);
    Settings settings;
    settings.languages.native = "ja";
    (void)run(controller->preload(settings, environment(asking, true, c.muted)));
    // Exactly one outcome per preload: a second report would leave two answers, and a missing one
    // none.
    ASSERT_EQ(asking->answers.size(), 1u);
    // The fallback given to value() is the wrong answer on purpose, so a reply without the member
    // fails instead of passing by default. The next line does the same with the opposite of the
    // expected readiness.
    EXPECT_EQ(asking->answers[0].value("loading", true), false) << asking->answers[0].dump();
    EXPECT_EQ(asking->answers[0].value("ready", !c.ready), c.ready) << asking->answers[0].dump();
  }
}

// The player's own English has a model, the game's Japanese none: the readiness says so per lane,
// also while the microphone's lane can recognise, tells whether the missing model can be got
// at all from the resource catalogue, and names the model the catalogue offers (with whether its
// files were removed) rather than the one the engine first thought of.
TEST_F(SessionOpsUnit, ReadinessSaysWhichLaneLacksItsModelAndWhetherOneCanBeGot) {
  class Catalogue final : public resources::UnavailableResourceManager {
   public:
    Catalogue(bool known, std::vector<std::string> ids, std::optional<resources::CatalogueListing> listing = {})
        : known_(known), ids_(std::move(ids)), listing_(std::move(listing)) {}
    bool listed(std::string_view id) const override { return std::ranges::find(ids_, id) != ids_.end(); }
    bool catalogue_known() const override { return known_; }
    // Details are given only for a listed id. A catalogue built without a listing answers nothing
    // even for those.
    std::optional<resources::CatalogueListing> listing(std::string_view id) const override {
      return listed(id) ? listing_ : std::nullopt;
    }

   private:
    bool known_;
    std::vector<std::string> ids_;
    std::optional<resources::CatalogueListing> listing_;
  };
  // What the engine itself would name: an installed English model and a Japanese one that is not
  // on disk. French or any other language gets no entry.
  auto entries = [](std::string_view language) -> std::optional<SessionServices::CatalogueEntry> {
    if (language == "en") return SessionServices::CatalogueEntry{"en-model", true, "English", "/models/en"};
    if (language == "ja") return SessionServices::CatalogueEntry{"ja-model", false, "Japanese", "/models/ja"};
    return std::nullopt;
  };
  // Asked from the engine rather than written out, so the catalogue cases stay valid when the
  // Japanese resource gets another id.
  const auto ja_resource = tier::recognizer_resource_for("ja", nullptr);
  ASSERT_TRUE(ja_resource);
  struct Case {
    const char* what;
    std::shared_ptr<resources::ResourceManager> resources;
    bool available;
    // The model, name and folder named, and whether its files were removed.
    json::Value model, name, folder;
    bool removed = false;
  };
  // The empty last member means that the files were not removed; the copy below differs from this
  // one only there.
  const resources::CatalogueListing served{"Japanese as served", "/data/models/asr/served", std::nullopt};
  resources::CatalogueListing removed = served;
  removed.removed = "/data/models/asr/served is gone";
  // A catalogue that is known and does not list the model makes it unavailable, but one not known
  // yet leaves it available, since nothing has ruled it out. In both of these cases the engine's
  // own entry supplies the model, name and folder; where the catalogue has a listing, that takes
  // over all three.
  const std::vector<Case> cases = {
      {"a catalogue that lists no Japanese model", std::make_shared<Catalogue>(true, V{"asr/other"}), false, "ja-model",
       "Japanese", "/models/ja"},
      {"a catalogue that lists one", std::make_shared<Catalogue>(true, V{*ja_resource}, served), true, *ja_resource,
       "Japanese as served", "/data/models/asr/served"},
      {"a catalogue whose model's files were removed", std::make_shared<Catalogue>(true, V{*ja_resource}, removed), true,
       *ja_resource, "Japanese as served", "/data/models/asr/served", true},
      {"no catalogue known yet", std::make_shared<Catalogue>(false, V{}), true, "ja-model", "Japanese", "/models/ja"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Uses its own pipeline, settings and controller, because make() always passes the fixture's
    // resource store and this test needs a different catalogue for each case.
    auto lanes_pipe = std::make_shared<RecordingPipeline>();
    // Microphone yes, desktop no. This is why the report can be ready as a whole and still have an
    // entry in its missing list.
    lanes_pipe->lanes_recognizing = std::pair{true, false};
    auto settings = std::make_shared<SettingsStore>();
    SessionServices services;
    services.resources = c.resources;
    services.catalogue_entry = entries;
    SessionController lanes_controller(*rt, sink, settings, lanes_pipe, ControllerOptions{}, services);
    ASSERT_TRUE(run(lanes_controller.set_languages(languages("en", "en", "ja"))));
    const json::Value report = run(lanes_controller.readiness());
    SCOPED_TRACE(report.dump());
    // Some lane can recognise...
    EXPECT_EQ(report["ready"], true);
    // ...but the game's cannot, and the report says so.
    ASSERT_EQ(report["missing"].size(), 1U);
    EXPECT_EQ(report["missing"][0]["language"], "ja");
    EXPECT_EQ(report["missing"][0]["available"], c.available);
    EXPECT_EQ(report["missing"][0]["model"], c.model);
    EXPECT_EQ(report["missing"][0]["name"], c.name);
    EXPECT_EQ(report["missing"][0]["folder"], c.folder);
    EXPECT_EQ(report["missing"][0]["shownFolder"], c.folder);  // outside the home folder: as it is
    // The member is left out entirely when nothing was removed, so its presence alone is the
    // signal.
    EXPECT_EQ(report["missing"][0].contains("removed"), c.removed);
    // "model" follows the files on disk, "recognizer" what the pipeline has loaded, and "hears"
    // the lane's detector. The desktop lane below is false in the first two and still hears.
    EXPECT_EQ(report["lanes"]["mic"],
              (json::Value{{"language", "en"}, {"model", true}, {"recognizer", true}, {"hears", true}}));
    EXPECT_EQ(report["lanes"]["desktop"],
              (json::Value{{"language", "ja"}, {"model", false}, {"recognizer", false}, {"hears", true}}));
  }
}

// A lane whose voice-activity detector could not be opened is reported as not hearing, whatever
// its recognizer; the other lane hears.
TEST_F(SessionOpsUnit, ReadinessSaysALaneThatCannotHear) {
  // Hides the fixture's member of the same name, as the controller does below, so the objects made
  // in SetUp() play no part in this test.
  auto pipe = std::make_shared<RecordingPipeline>();
  pipe->lanes_recognizing = std::pair{true, true};
  pipe->desktop_deaf = "Model file not found: /m/silero_vad.onnx";
  auto settings = std::make_shared<SettingsStore>();
  SessionController controller(*rt, sink, settings, pipe, ControllerOptions{}, SessionServices{});
  const json::Value report = run(controller.readiness());
  SCOPED_TRACE(report.dump());
  EXPECT_EQ(report["lanes"]["mic"]["hears"], true);
  EXPECT_EQ(report["lanes"]["desktop"]["hears"], false);
  // The recognizer is reported on its own: a lane can have one loaded and still be deaf, so a
  // reader has to look at both members.
  EXPECT_EQ(report["lanes"]["desktop"]["recognizer"], true);
}

}  // namespace
}  // namespace kavrel::session

namespace kavrel::session {
namespace {

// The session's diagnostics report the language watch's totals of this session.
TEST(SessionDiagnostics, LanguageMismatchTotalsComeFromTheWatch) {
  namespace lm = pipeline::lang_mismatch;
  // The watch keeps its totals outside any session object, so they are cleared first and again at
  // the end; otherwise finals counted elsewhere in this process would change the zeros expected
  // next.
  lm::reset();
  EXPECT_EQ(counters_lang_mismatch().dump(),
            R"({"desktop_echo_finals":0,"desktop_mt_finals":0,"desktop_native_verdict_finals":0,)"
            R"("mismatch_prompt_shown":false})");
  // Five desktop finals in the user's own language, passed through untranslated: a verdict.
  lm::set_context("ja", "en", false);
  // Each final gets its own id, "final-0" to "final-4", and carries the same text as original and
  // translation, as a message passed through untranslated would.
  for (int i = 0; i < 5; ++i) {
    pipeline::TranslatedMessage m;
    m.id = "final-" + std::to_string(i);
    m.source = "desktop";
    m.is_final = true;
    m.original_text = m.translated_text = "well played";
    m.original_language = "en";
    m.processing_mode = "same_language_bypass";
    (void)lm::check_desktop_final(m);
  }
  const auto totals = lm::totals();
  // Makes sure the five finals did lead to a prompt. If they had not, the comparisons below could
  // agree on untouched zeros and prove nothing.
  ASSERT_TRUE(totals.mismatch_prompt_shown);
  const json::Value reported = counters_lang_mismatch();
  EXPECT_EQ(reported.at("desktop_mt_finals"), totals.desktop_mt_finals);
  EXPECT_EQ(reported.at("desktop_echo_finals"), totals.desktop_echo_finals);
  EXPECT_EQ(reported.at("desktop_native_verdict_finals"), totals.desktop_native_verdict_finals);
  // The equality above would also hold for zero on both sides, so this asks for a count that has
  // really moved.
  EXPECT_GT(reported.at("desktop_native_verdict_finals").get<std::uint32_t>(), 0U);
  EXPECT_EQ(reported.at("mismatch_prompt_shown"), true);
  lm::reset();
}

}  // namespace
}  // namespace kavrel::session
