// The recognition and language commands through the command handler, as the
// page sees them: against the real engine library (one engine for the suite),
// and against a scripted engine only for replies the real one never gives.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/dispatch/handler.h"
#include "client/commands/translation/recognition_commands.h"
#include "client/commands/translation/recognition_speech_model.h"
#include "client/config/settings.h"
#include "client/config/settings_manager.h"
#include "client/engine_client/engine_client.h"
#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"
#include "tests/client/commands/probe.h"
#include "tests/client/engine_client/fakes.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::commands::recognition_commands_test {

namespace ec = client::engine_client;
namespace eb = kavrel::engine_binding;
using json::Value;

// Every call it is handed, then: the next scripted result for the operation,
// else the operation's standing answer, else the real engine (when given),
// else "unknown_op". A scripted result may wait for a gate first.
class ScriptedEngine : public ec::EngineOps {
 public:
  // Without `real`, an operation that has neither a scripted result nor a standing answer fails
  // with "unknown_op", so a test of the scripted engine alone has to provide for the helper calls
  // a command makes as well.
  explicit ScriptedEngine(std::shared_ptr<ec::EngineOps> real = nullptr) : real_(std::move(real)) {}

  // Results for one operation queue up and are used once each, in the order they were scripted.
  // When the queue is empty the operation goes back to its standing answer. With a gate, the call
  // is recorded and takes its result at once, but returns only after the test opens the gate.
  void script(const std::string& op, ec::OpResult result, std::optional<runtime::Notify> gate = std::nullopt) {
    std::lock_guard held(m_);
    scripted_[op].push_back(Step{std::move(result), std::move(gate)});
  }
  // A second standing answer for the same operation replaces the first, so a test can change the
  // engine's behaviour between two commands. It does not touch results still queued by `script`,
  // which go first.
  void standing(const std::string& op, ec::OpResult result) {
    std::lock_guard held(m_);
    standing_.insert_or_assign(op, std::move(result));
  }

  // Recording the call and picking its result happen under one lock, so overlapping calls take
  // scripted results in the order they appear in `calls_`. The lock ends before any co_await: held
  // across a suspension, it would block every other call and the test's own reads, and might be
  // released on another thread.
  boost::asio::awaitable<ec::OpResult> call(std::string op, Value args) override {
    std::optional<Step> step;
    {
      std::lock_guard held(m_);
      // Recorded before any gate is waited for, so `wait_calls` can see a call that is still held
      // up. Both values are copied because the real engine may need them further down.
      calls_.emplace_back(op, args);
      cv_.notify_all();
      if (auto q = scripted_.find(op); q != scripted_.end() && !q->second.empty()) {
        // The step is moved out of the queue into this coroutine, which then owns its result and
        // gate while it waits, whatever is scripted or called meanwhile.
        step = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto s = standing_.find(op); s != standing_.end()) {
        // A standing answer is copied, not taken, so it serves any number of calls; it has no
        // gate.
        step = Step{s->second, std::nullopt};
      }
    }
    if (step) {
      if (step->gate) {
        // The wait is kept in a named local, so it lives in the coroutine's frame for as long as
        // the call is suspended. The gate itself is a copy of the test's Notify, which works only
        // because the copies share one state: the test opens its own copy.
        auto opening = step->gate->notified();
        co_await std::move(opening);
      }
      co_return std::move(step->result);
    }
    if (!real_) co_return std::unexpected(ops::OpError::unknown_op(op));
    auto forwarded = real_->call(std::move(op), std::move(args));
    co_return co_await std::move(forwarded);
  }

  // Returns a copy taken under the lock, so a test can walk through the list while engine threads
  // go on adding to it. Each use copies the whole record again.
  std::vector<std::pair<std::string, Value>> calls() const {
    std::lock_guard held(m_);
    return calls_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& [op, args] : calls()) out.push_back(op);
    return out;
  }
  // The arguments of the last call of `op` (null when there was none).
  Value last_args(const std::string& op) const {
    // Walks the whole record and lets later matches overwrite earlier ones. Null can also mean
    // that the last call itself carried null arguments; use `names` where that difference matters.
    Value out;
    for (auto& [name, args] : calls())
      if (name == op) out = args;
    return out;
  }
  // `count` is the total over all operations since this engine was made, helper calls such as
  // "npc.status" included, not the calls of one operation. Returns true at once if that many are
  // already recorded, and false after 20 seconds without them.
  bool wait_calls(std::size_t count) {
    std::unique_lock held(m_);
    return cv_.wait_for(held, std::chrono::seconds(20), [&] { return calls_.size() >= count; });
  }

 private:
  struct Step {
    ec::OpResult result;
    std::optional<runtime::Notify> gate;
  };
  std::shared_ptr<ec::EngineOps> real_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Step>> scripted_;
  std::map<std::string, ec::OpResult> standing_;
  std::vector<std::pair<std::string, Value>> calls_;
};

// The library, the seams and the engine are made once for the suite, while each test gets new
// application state and a new recording engine in front of the real one. What a test changes
// inside the real engine therefore stays for the tests after it, but its settings and recorded
// calls do not.
class RecognitionCommands : public ::testing::Test {
 protected:
  // The engine gets a plain pointer to `sdk_` and is built from the seams, so both must exist
  // first and outlive it. If the engine can't be created, the ASSERT leaves `engine_` null, and
  // `SetUp` then fails each test instead of following a null pointer.
  static void SetUpTestSuite() {
    sdk_ = new eb::Sdk(std::move(eb::Sdk::load_from(KAVREL_SDK_LIBRARY).value()));
    seams_ = new ec::testing::FakeSeams();
    ec::ClientOptions options;
    options.sdk = sdk_;
    auto created = ec::EngineClient::create(eb::EngineOptions{}, {}, seams_->seams, std::move(options));
    ASSERT_TRUE(created.has_value()) << created.error();
    engine_ = new std::shared_ptr<ec::EngineClient>(std::move(*created));
  }
  // The engine's shared pointer goes before the seams it was built with. `sdk_` is left allocated
  // on purpose.
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
    delete seams_;
    seams_ = nullptr;
    // The library stays loaded: the engine's threads may still be winding down.
  }

  // `state_->engine` is the real client itself, while commands call through the context's
  // ScriptedEngine, which records them and passes them on.
  void SetUp() override {
    ASSERT_NE(engine_, nullptr);
    state_ = std::make_shared<client::AppState>();
    state_->engine = *engine_;
    use_engine(std::make_shared<ScriptedEngine>(*engine_));
  }
  // Both registrations outlive the fixture object, so they are taken back here. Otherwise a game
  // id installed by one test would turn up as gaming context in the next.
  void TearDown() override {
    engine::uninstall_engine_commands();
    recognition::clear_recognition_services();
  }

  // Commands reach `engine` (which forwards to the real engine unless scripted).
  void use_engine(std::shared_ptr<ScriptedEngine> engine) {
    // `ops_` stays with the fixture so that a test can look at what the commands sent. Installing
    // a new context takes the place of the one from `SetUp`, which lets a test swap engines
    // halfway; `state_`, and so the settings, stays the same.
    ops_ = std::move(engine);
    engine::EngineCommandContext ctx;
    ctx.state = state_;
    ctx.engine = ops_;
    engine::install_engine_commands(std::move(ctx));
  }
  // A scripted engine alone: for replies the real engine never gives.
  std::shared_ptr<ScriptedEngine> scripted_only() {
    auto scripted = std::make_shared<ScriptedEngine>();
    // Standing answers for calls that commands make besides their own operation: the gaming
    // context asks "npc.status", and a change of the recognition languages ends with a biasing
    // refresh. With no real engine behind, these would come back as "unknown_op".
    scripted->standing("npc.status", Value{{"enabled", false}});
    scripted->standing("asr.refresh_biasing", Value(true));
    use_engine(scripted);
    return scripted;
  }

  // Sends one command and blocks until its answer is in. The handler is a local that lives until
  // then, and the count afterwards checks that the command answered exactly once.
  Answer call(const std::string& command, const std::string& payload) {
    Handler handler({.runtime = seams_->runtime.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
    testing::Probe probe;
    EXPECT_TRUE(handler.invoke_handler(probe.json(command, payload)));
    Answer answer = probe.wait();
    EXPECT_EQ(probe.count(), 1U) << command;
    return answer;
  }
  // The answer's JSON when resolved; fails the test otherwise.
  Value resolved(const std::string& command, const std::string& payload) {
    // A failure returns null, which is also what a command without a result resolves to. The check
    // of the kind is what tells the two apart, so `resolved(...) == Value()` still fails for a
    // rejected command.
    const Answer a = call(command, payload);
    EXPECT_EQ(a.kind, Answer::Kind::Resolved) << command << " " << payload << " -> " << a.json;
    return a.kind == Answer::Kind::Resolved ? Value::parse(a.json) : Value();
  }
  // The error text when rejected; "(resolved: ...)" otherwise.
  std::string rejected(const std::string& command, const std::string& payload) {
    // Does not fail the test itself: a command that resolved by mistake comes back as "(resolved:
    // ...)", which then shows up in the caller's comparison. The rejection is a JSON string,
    // parsed here to its plain text.
    const Answer a = call(command, payload);
    if (a.kind != Answer::Kind::Rejected) return "(resolved: " + a.json + ")";
    return Value::parse(a.json).get<std::string>();
  }

  config::LanguageConfig languages() const { return state_->config_copy().languages; }

  static eb::Sdk* sdk_;
  static ec::testing::FakeSeams* seams_;
  // A pointer to the shared pointer, so the engine is let go in `TearDownTestSuite` and not during
  // the destruction of static objects at process exit.
  static std::shared_ptr<ec::EngineClient>* engine_;
  std::shared_ptr<client::AppState> state_;
  std::shared_ptr<ScriptedEngine> ops_;
};

eb::Sdk* RecognitionCommands::sdk_ = nullptr;
ec::testing::FakeSeams* RecognitionCommands::seams_ = nullptr;
std::shared_ptr<ec::EngineClient>* RecognitionCommands::engine_ = nullptr;

// ---- Languages and display modes ----

TEST_F(RecognitionCommands, SetLanguagesStoresTheLanguagesTheEngineAnswers) {
  {
    // Starting values that differ from the expected ones: "ko" and "de" must turn into "auto",
    // which shows that the engine's answer is stored, while "fr" must survive because this command
    // has no say in the game language.
    std::unique_lock held(state_->config_lock);
    state_->config.languages.mic_language = "ko";
    state_->config.languages.desktop_language = "de";
    state_->config.languages.game_language = "fr";
  }
  // No lane languages (absent, or null) go out as null; the engine fills in its own.
  for (const char* payload : {R"({"native":"JA"})", R"({"native":"ja","micLang":null,"desktopLang":null})"}) {
    // The first payload also covers case: "JA" goes in and "ja" is stored, since the stored text
    // is the engine's and not the request's.
    EXPECT_EQ(resolved("set_languages", payload), Value()) << payload;
    const Value sent = ops_->last_args("session.set_languages");
    EXPECT_EQ(sent["mic"], Value()) << sent.dump();
    EXPECT_EQ(sent["desktop"], Value()) << sent.dump();
    // The engine gets a snapshot of the settings and the gaming context along with the languages.
    EXPECT_TRUE(sent.contains("settings") && sent.contains("gaming") && sent.contains("game_id")) << sent.dump();
    const auto stored = languages();
    EXPECT_EQ(stored.native, "ja") << payload;
    EXPECT_EQ(stored.mic_language, "auto");
    EXPECT_EQ(stored.desktop_language, "auto");
    EXPECT_EQ(stored.game_language, "fr");
  }

  EXPECT_EQ(resolved("set_languages", R"({"native":"en","micLang":"ja","desktopLang":"ko"})"), Value());
  EXPECT_EQ(ops_->last_args("session.set_languages")["native"], "en");
  const auto stored = languages();
  EXPECT_EQ(std::tie(stored.native, stored.mic_language, stored.desktop_language),
            std::tie("en", "ja", "ko"));
}

TEST_F(RecognitionCommands, LanguageCodesThatDoNotExistAreRefusedAndNothingIsStored) {
  // Stores a valid set first, so that `before` differs from the defaults. A refusal that reset the
  // settings, and not just one that stored the bad values, would then be noticed.
  const Value set = resolved("set_recognition_languages", R"({"enabled":true,"languages":["en","ja"]})");
  EXPECT_EQ(set.value("enabled", false), true);
  const auto before = state_->config_copy();
  struct Row {
    const char* command;
    const char* payload;
    const char* error_start;
  };
  // Each row breaks one rule. Languages are checked even with `enabled` false, as the row with an
  // empty code shows. A set may hold at most 3 languages and, when enabled, needs at least 2. "zh"
  // and "zh-Hant" count as the same language, so the second is a duplicate. The texts are compared
  // by their start, which leaves room for the engine's list of supported codes.
  const Row rows[] = {
      {"set_languages", R"({"native":"xx"})", "Unsupported native language: 'xx'. Supported: [\"en\", "},
      {"set_languages", R"({"native":"","micLang":"ja"})", "Unsupported native language: ''. Supported: "},
      {"set_languages", R"({"native":"en","desktopLang":"klingon"})",
       "Unsupported desktop language: 'klingon'. Supported: [\"zh\", "},
      {"set_recognition_languages", R"({"enabled":true,"languages":["en","xx"]})",
       "Language 'xx' is not available for multi-language recognition"},
      {"set_recognition_languages", R"({"enabled":false,"languages":[""]})",
       "Language '' is not available for multi-language recognition"},
      {"set_recognition_languages", R"({"enabled":true,"languages":["en","ja","ko","zh"]})",
       "At most 3 languages (4 given)"},
      {"set_recognition_languages", R"({"enabled":true,"languages":["en"]})",
       "Multi-language recognition needs at least two languages"},
      {"set_recognition_languages", R"({"enabled":true,"languages":["zh","zh-Hant"]})",
       "Language 'zh-Hant' duplicates another entry in the set"},
  };
  for (const auto& row : rows) {
    // The record grows through the whole test and already holds the refresh from the valid set
    // above, so only calls from this index on belong to the current row.
    const std::size_t calls_before = ops_->calls().size();
    const std::string error = rejected(row.command, row.payload);
    EXPECT_TRUE(error.starts_with(row.error_start)) << row.payload << " -> " << error;
    EXPECT_EQ(state_->config_copy(), before) << row.payload;
    // A refused language set gets no biasing refresh.
    for (std::size_t i = calls_before; i < ops_->calls().size(); ++i)
      EXPECT_NE(ops_->calls()[i].first, "asr.refresh_biasing") << row.payload;
  }
}

TEST_F(RecognitionCommands, EnabledLanguagesKeepTheEnginesListNotTheRequest) {
  EXPECT_EQ(resolved("set_enabled_languages", R"({"enabledLanguages":["en","zh-Hant","zh","ja","ja"]})"), Value());
  // The command passes the list on as it came, duplicates included; tidying it up is the engine's
  // work.
  EXPECT_EQ(ops_->last_args("session.set_enabled_languages")["enabled_languages"],
            Value::parse(R"(["en","zh-Hant","zh","ja","ja"])"));
  // Five codes become three: "zh-Hant" is stored as "zh", the "zh" after it is then a repeat, and
  // so is the second "ja". The order of first appearance is kept.
  EXPECT_EQ(languages().enabled_languages, (std::vector<std::string>{"en", "zh", "ja"}));
  // The read-back comes from the snapshot that now holds the stored list.
  EXPECT_EQ(resolved("get_enabled_languages", "{}"), Value::parse(R"(["en","zh","ja"])"));
  EXPECT_EQ(ops_->last_args("session.enabled_languages").size(), 1U);

  // An empty list is a valid choice and is stored as empty, not replaced by the default languages.
  EXPECT_EQ(resolved("set_enabled_languages", R"({"enabledLanguages":[]})"), Value());
  EXPECT_TRUE(languages().enabled_languages.empty());
}

TEST_F(RecognitionCommands, RecognitionLanguagesAnswerTheStatusAndRefreshTheBiasing) {
  const Answer set = call("set_recognition_languages", R"({"enabled":true,"languages":["EN","ja"]})");
  ASSERT_EQ(set.kind, Answer::Kind::Resolved) << set.json;
  // The five keys in their order; the languages as the engine normalised them.
  const Value info = Value::parse(set.json);
  // The order of the keys is checked in the raw text: `active` first, then `enabled`, `languages`
  // and `engine2` in one run, and `max_languages` last. The values of `active` and `engine2` are
  // left open because they depend on the engine.
  EXPECT_TRUE(set.json.starts_with(R"({"active":)")) << set.json;
  EXPECT_NE(set.json.find(R"(,"enabled":true,"languages":["en","ja"],"engine2":)"), std::string::npos) << set.json;
  EXPECT_TRUE(set.json.ends_with(R"(,"max_languages":3})")) << set.json;
  auto stored = languages();
  EXPECT_TRUE(stored.multi_language_enabled);
  EXPECT_EQ(stored.recognition_languages, (std::vector<std::string>{"en", "ja"}));

  // The refresh follows the change and carries the stored languages.
  const auto names = ops_->names();
  // Must stop the test here: with fewer than two names, `names.size() - 2` would wrap around to a
  // huge index.
  ASSERT_GE(names.size(), 2U);
  EXPECT_EQ(names[names.size() - 2], "session.set_recognition_languages");
  // The order matters because the refresh carries the settings. Sent before the new languages are
  // stored, it would make the engine rebuild its biasing for the old ones.
  EXPECT_EQ(names.back(), "asr.refresh_biasing");
  const Value refresh = ops_->last_args("asr.refresh_biasing");
  EXPECT_EQ(refresh["reason"], "multi-language set");
  EXPECT_EQ(refresh["settings"]["languages"]["recognition_languages"], Value::parse(R"(["en","ja"])"));

  EXPECT_EQ(resolved("get_multi_language", "{}"), info);

  // Switched off with no languages: never active, even if the mode allowed it.
  const Value off = resolved("set_recognition_languages", R"({"enabled":false,"languages":[]})");
  // `engine2` is taken from the first answer, as switching the languages off is not expected to
  // change it.
  EXPECT_EQ(off, Value::parse(R"({"active":false,"enabled":false,"languages":[],"engine2":)" +
                              info["engine2"].dump() + R"(,"max_languages":3})"));
  stored = languages();
  EXPECT_FALSE(stored.multi_language_enabled);
  EXPECT_TRUE(stored.recognition_languages.empty());
}

TEST_F(RecognitionCommands, MultiLanguageIsNeverActiveWithoutLanguages) {
  {
    // Written straight into the settings because the command would not produce this state:
    // switching on needs at least two languages. A settings value can still say so, and the status
    // then has to be `enabled` true but `active` false.
    std::unique_lock held(state_->config_lock);
    state_->config.languages.multi_language_enabled = true;
    state_->config.languages.recognition_languages.clear();
  }
  const Value info = resolved("get_multi_language", "{}");
  EXPECT_EQ(info["active"], false);
  EXPECT_EQ(info["enabled"], true);
  EXPECT_EQ(info["max_languages"], 3);
}

TEST_F(RecognitionCommands, TextDisplayModeSetsTranscriptionOnlyForExactlyTranscription) {
  struct Row {
    const char* mode;
    bool transcription_only;
  };
  // Only the exact lower-case text turns the flag on; any other mode, even an unknown or empty
  // one, resolves and turns it off. "transcription" comes again after two other modes, so the flag
  // is seen going on, off, on and off.
  const Row rows[] = {{"transcription", true}, {"Transcription", false}, {"subtitle", false},
                      {"transcription", true}, {"chatlog", false},       {"", false}};
  for (const auto& row : rows) {
    // A new capture for each row, because the mode "transcription" appears twice and the line
    // logged for the first would otherwise satisfy the check for the second.
    kavrel::testing::CapturedLog log(log::Level::info);
    const Value payload{{"mode", row.mode}};
    EXPECT_EQ(resolved("set_text_display_mode", payload.dump()), Value()) << row.mode;
    EXPECT_EQ(state_->transcription_only.load(), row.transcription_only) << row.mode;
    EXPECT_EQ(ops_->last_args("session.set_transcription_only"), (Value{{"enabled", row.transcription_only}}));
    const std::string line = std::string("Text display mode set to '") + row.mode +
                             "' (transcription_only=" + (row.transcription_only ? "true" : "false") + ")";
    EXPECT_TRUE(log.contains(line)) << line;
  }
}

TEST_F(RecognitionCommands, ScriptedEngineFailure_TextDisplayModeKeepsTheNewFlag) {
  auto engine = scripted_only();
  // The flag is set before the engine's reply is known and is not put back on failure. This
  // differs from the language commands, which store nothing unless the engine has answered.
  engine->script("session.set_transcription_only", std::unexpected(ops::OpError::not_ready("engine is busy")));
  EXPECT_EQ(rejected("set_text_display_mode", R"({"mode":"transcription"})"), "engine is busy");
  EXPECT_TRUE(state_->transcription_only.load());
  // A reply that is not a boolean is a failure as well.
  engine->script("session.set_transcription_only", Value("ok"));
  EXPECT_TRUE(rejected("set_text_display_mode", R"({"mode":"subtitle"})")
                  .starts_with("session.set_transcription_only: unexpected reply: "));
  EXPECT_FALSE(state_->transcription_only.load());
}

TEST_F(RecognitionCommands, ConversationModeStoresTheEnginesAnswer) {
  EXPECT_EQ(resolved("set_conversation_mode", R"({"enabled":true})"), Value());
  EXPECT_TRUE(languages().conversation_mode);
  const Value sent = ops_->last_args("session.set_conversation_mode");
  EXPECT_EQ(sent["enabled"], true);
  // The full settings go along with the switch, not just the new value.
  EXPECT_TRUE(sent["settings"].contains("languages")) << sent.dump();
  EXPECT_EQ(resolved("set_conversation_mode", R"({"enabled":false})"), Value());
  EXPECT_FALSE(languages().conversation_mode);
}

TEST_F(RecognitionCommands, ScriptedEngineReplies_ConversationModeFallsBackToTheRequest) {
  auto engine = scripted_only();
  struct Row {
    const char* reply;
    bool requested;
    bool stored;
  };
  // Only a boolean `enabled` inside an object overrides the request. The first row asks for true,
  // gets `enabled` false and stores false. With "no" as text, a bare true, null, an array or
  // `effective` alone, the requested value is stored, and the command still resolves.
  const Row rows[] = {
      {R"({"enabled":false,"effective":true})", true, false},
      {"true", true, true},
      {"null", true, true},
      {R"({"enabled":"no"})", true, true},
      {R"({"effective":false})", false, false},
      {R"([false])", true, true},
  };
  for (const auto& row : rows) {
    {
      // Starts from the opposite of the expected value, so a command that stored nothing would
      // fail the row: the first row expects false and so begins with true. The block gives the
      // lock back before the command runs, as the command has to write this same setting.
      std::unique_lock held(state_->config_lock);
      state_->config.languages.conversation_mode = !row.stored;
    }
    engine->script("session.set_conversation_mode", Value::parse(row.reply));
    EXPECT_EQ(resolved("set_conversation_mode", Value{{"enabled", row.requested}}.dump()), Value()) << row.reply;
    EXPECT_EQ(languages().conversation_mode, row.stored) << row.reply;
  }
  const auto before = state_->config_copy();
  // An unusual reply falls back to the request, but an error from the engine does not: the command
  // is rejected with the engine's text and the settings stay as they were.
  engine->script("session.set_conversation_mode", std::unexpected(ops::OpError::engine("no session")));
  EXPECT_EQ(rejected("set_conversation_mode", R"({"enabled":true})"), "no session");
  EXPECT_EQ(state_->config_copy(), before);
}

TEST_F(RecognitionCommands, ScriptedEngineReplies_SetLanguagesReadsFourTexts) {
  auto engine = scripted_only();
  const auto before = state_->config_copy();
  struct Row {
    const char* reply;
    const char* names;
  };
  // The reply must hold four texts. An object may not lack one or have null or a number in its
  // place, an array must have exactly four entries (3 and 5 are refused), and a single text is no
  // reply at all.
  const Row bad[] = {
      {R"({"native":"en","mic":"auto","desktop":"auto"})", "missing field `native_recognition`"},
      {R"({"native":"en","mic":null,"desktop":"auto","native_recognition":"en"})", "invalid type: null"},
      {R"({"native":"en","mic":"auto","desktop":7,"native_recognition":"en"})", "invalid type"},
      {R"(["en","auto","auto"])", "invalid length 3"},
      {R"(["en","auto","auto","en","x"])", "invalid length 5"},
      {R"("en")", "invalid type"},
  };
  for (const auto& row : bad) {
    engine->script("session.set_languages", Value::parse(row.reply));
    const std::string error = rejected("set_languages", R"({"native":"en"})");
    EXPECT_TRUE(error.starts_with("session.set_languages: unexpected reply: ")) << error;
    EXPECT_NE(error.find(row.names), std::string::npos) << row.reply << " -> " << error;
    // Nothing is stored in part. In the row with `desktop` 7 the native and microphone languages
    // are readable, yet neither reaches the settings.
    EXPECT_EQ(state_->config_copy(), before) << row.reply;
  }
  // The array form, in field order; keys of an object in any order, others skipped.
  engine->script("session.set_languages", Value::parse(R"(["de","auto","fr","de"])"));
  // The array is read as native, mic, desktop, native_recognition, so "fr" in third place becomes
  // the desktop language.
  EXPECT_EQ(resolved("set_languages", R"({"native":"de"})"), Value());
  EXPECT_EQ(languages().desktop_language, "fr");
  engine->script("session.set_languages",
                 Value::parse(R"({"extra":1,"desktop":"ja","native":"ko","native_recognition":"ko","mic":"en"})"));
  EXPECT_EQ(resolved("set_languages", R"({"native":"ko"})"), Value());
  const auto stored = languages();
  EXPECT_EQ(std::tie(stored.native, stored.mic_language, stored.desktop_language), std::tie("ko", "en", "ja"));
}

TEST_F(RecognitionCommands, ScriptedEngineOrder_OverlappingCallsKeepTheLastAnswer) {
  auto engine = scripted_only();
  runtime::Notify first_gate;
  runtime::Notify second_gate;
  // Each command's reply is held by its own gate, so the test decides which of the two overlapping
  // commands hears from the engine first.
  engine->script("session.set_enabled_languages", Value::parse(R"(["en"])"), first_gate);
  engine->script("session.set_enabled_languages", Value::parse(R"(["ja"])"), second_gate);
  // One handler for both commands, declared before the probes and alive until both have answered.
  Handler handler({.runtime = seams_->runtime.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
  testing::Probe first;
  testing::Probe second;
  ASSERT_TRUE(handler.invoke_handler(first.json("set_enabled_languages", R"({"enabledLanguages":["en"]})")));
  // Waiting here makes sure the first command has already taken the "en" reply. If the second were
  // sent earlier, the two could swap their scripted results and gates.
  ASSERT_TRUE(engine->wait_calls(2));  // npc.status, then the first set
  ASSERT_TRUE(handler.invoke_handler(second.json("set_enabled_languages", R"({"enabledLanguages":["ja"]})")));
  // Two more calls, "npc.status" and the second set, so both commands have now reached the engine
  // and neither has an answer.
  ASSERT_TRUE(engine->wait_calls(4));
  // The settings stay readable while both wait for the engine.
  EXPECT_EQ(languages().enabled_languages, config::LanguageConfig::default_enabled_languages());
  // The later command is answered first. A call is recorded just before it waits at its gate, so
  // this may run before the wait has begun; the test relies on the notification being kept for it.
  second_gate.notify_one();
  EXPECT_EQ(second.wait().kind, Answer::Kind::Resolved);
  EXPECT_EQ(languages().enabled_languages, std::vector<std::string>{"ja"});
  first_gate.notify_one();
  EXPECT_EQ(first.wait().kind, Answer::Kind::Resolved);
  // The first command's "en" replaces the "ja" of the later request: what counts is the order in
  // which the engine's answers arrive, not the order in which the commands were sent.
  EXPECT_EQ(languages().enabled_languages, std::vector<std::string>{"en"});
}

TEST_F(RecognitionCommands, ScriptedEngineFailure_GamingContextNeverFailsACommand) {
  // Built by hand and not with `scripted_only`, since the failing "npc.status" is the point of the
  // test.
  auto engine = std::make_shared<ScriptedEngine>();
  engine->standing("npc.status", std::unexpected(ops::OpError::engine("game module is not loaded")));
  engine->standing("session.set_enabled_languages", Value::parse(R"(["en"])"));
  use_engine(engine);
  kavrel::testing::CapturedLog log(log::Level::warn);
  EXPECT_EQ(resolved("set_enabled_languages", R"({"enabledLanguages":["en"]})"), Value());
  EXPECT_TRUE(log.contains("[GAMING] game.ui_status failed: game module is not loaded"));
  Value sent = engine->last_args("session.set_enabled_languages");
  // When the gaming state can't be read, the command goes on as if no game were running: `gaming`
  // false and a null `game_id`, with only a warning in the log.
  EXPECT_EQ(sent["gaming"], false);
  EXPECT_EQ(sent["game_id"], Value());

  // The NPC filter alone, or a game that detection reports, makes it gaming.
  engine->standing("npc.status", Value{{"enabled", true}});
  // The filter being on is enough for `gaming` to be true, and there is no game id to send, so
  // that stays null.
  EXPECT_EQ(resolved("set_enabled_languages", R"({"enabledLanguages":["en"]})"), Value());
  sent = engine->last_args("session.set_enabled_languages");
  EXPECT_EQ(sent["gaming"], true);
  EXPECT_EQ(sent["game_id"], Value());
  // A text is no longer the true `enabled` of the step before, so the id from the installed
  // service now has to bring about the gaming state. The service is taken away again in
  // `TearDown`.
  engine->standing("npc.status", Value{{"enabled", "yes"}});
  recognition::install_recognition_services({.current_game_id = [] { return std::optional<std::string>("g-42"); }});
  EXPECT_EQ(resolved("set_enabled_languages", R"({"enabledLanguages":["en"]})"), Value());
  sent = engine->last_args("session.set_enabled_languages");
  EXPECT_EQ(sent["gaming"], true);
  EXPECT_EQ(sent["game_id"], "g-42");
}

TEST_F(RecognitionCommands, ChangesReachTheSettingsFileOnlyWithTheNextSave) {
  auto dir = kavrel::testing::TempDir::create();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  // The settings manager is in place from the start, so the commands below could write the file if
  // they tried to; its path lies in the temporary folder and not in the user's own settings.
  state_->settings = std::make_shared<config::SettingsManager>(dir->path() / "config.json");

  EXPECT_EQ(resolved("set_languages", R"({"native":"ko","desktopLang":"ja"})"), Value());
  EXPECT_EQ(resolved("set_enabled_languages", R"({"enabledLanguages":["ko","zh-Hans","en"]})"), Value());
  EXPECT_EQ(resolved("set_recognition_languages", R"({"enabled":true,"languages":["ko","en"]})")["enabled"], true);
  EXPECT_EQ(resolved("set_conversation_mode", R"({"enabled":true})"), Value());
  EXPECT_EQ(resolved("set_asr_backend", R"({"backend":"auto"})")["backend"], "auto");
  // Five accepted changes have not created the file. They live in `state_->config` until something
  // saves it, so a change made shortly before a crash is lost.
  EXPECT_FALSE(std::filesystem::exists(state_->settings->path()));

  // Saved and read back through the manager, so the checks below also cover how these settings are
  // written and parsed. The microphone language is "auto" because the request left it out, and
  // "zh-Hans" was stored as "zh".
  ASSERT_TRUE(state_->settings->save(state_->config_copy()).has_value());
  auto loaded = state_->settings->load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  const auto& saved = loaded->languages;
  EXPECT_EQ(std::tie(saved.native, saved.mic_language, saved.desktop_language), std::tie("ko", "auto", "ja"));
  EXPECT_EQ(saved.enabled_languages, (std::vector<std::string>{"ko", "zh", "en"}));
  EXPECT_TRUE(saved.multi_language_enabled);
  EXPECT_EQ(saved.recognition_languages, (std::vector<std::string>{"ko", "en"}));
  EXPECT_TRUE(saved.conversation_mode);
  EXPECT_EQ(loaded->models.asr_backend, "auto");

  // What was stored is what the next snapshot sends.
  EXPECT_EQ(resolved("get_multi_language", "{}")["languages"], Value::parse(R"(["ko","en"])"));
  // Even a command that only reads sends the stored settings along, so the engine works from the
  // changes above before they have been saved.
  const Value sent = ops_->last_args("session.multi_language")["settings"];
  EXPECT_EQ(sent["languages"]["native"], "ko");
  EXPECT_EQ(sent["languages"]["conversation_mode"], true);
  EXPECT_EQ(sent["models"]["asr_backend"], "auto");
}

// ---- Arguments and availability ----

TEST_F(RecognitionCommands, BadArgumentsAreRefusedBeforeAnyEngineCall) {
  struct Row {
    const char* command;
    const char* payload;
    const char* error;
  };
  // A missing key and a wrong type give the same opening, which names the argument by its key in
  // the payload, such as `micLang`. Only the first row spells out the whole text; the others stop
  // at the colon.
  const Row rows[] = {
      {"set_languages", "{}",
       "invalid args `native` for command `set_languages`: command set_languages missing required key native"},
      {"set_languages", R"({"native":"en","micLang":3})", "invalid args `micLang` for command `set_languages`: "},
      {"set_enabled_languages", R"({"enabledLanguages":"en"})",
       "invalid args `enabledLanguages` for command `set_enabled_languages`: "},
      {"set_recognition_languages", R"({"languages":["en","ja"]})",
       "invalid args `enabled` for command `set_recognition_languages`: "},
      {"set_recognition_languages", R"({"enabled":"yes","languages":[]})",
       "invalid args `enabled` for command `set_recognition_languages`: "},
      {"set_recognition_languages", R"({"enabled":true,"languages":["en",1]})",
       "invalid args `languages` for command `set_recognition_languages`: "},
      {"set_text_display_mode", R"({"mode":null})", "invalid args `mode` for command `set_text_display_mode`: "},
      {"set_conversation_mode", "{}", "invalid args `enabled` for command `set_conversation_mode`: "},
      {"set_asr_backend", R"({"backend":1})", "invalid args `backend` for command `set_asr_backend`: "},
      {"choose_asr_session_tier", "{}", "invalid args `tier` for command `choose_asr_session_tier`: "},
      {"set_integration_mode", "{}", "invalid args `mode` for command `set_integration_mode`: "},
  };
  const auto before = state_->config_copy();
  for (const auto& row : rows) {
    const std::string error = rejected(row.command, row.payload);
    EXPECT_TRUE(error.starts_with(row.error)) << row.payload << " -> " << error;
  }
  // Not even "npc.status" is asked, so arguments are read before the gaming context is built. The
  // message after `<<` runs only when the check fails, that is, when there is at least one name
  // for `front()`.
  EXPECT_TRUE(ops_->calls().empty()) << ops_->names().front();
  EXPECT_EQ(state_->config_copy(), before);
  EXPECT_FALSE(state_->transcription_only.load());
}

TEST_F(RecognitionCommands, WithoutTheEngineContextEveryCommandSaysSo) {
  // `TearDown` uninstalls once more after this, so uninstalling with nothing installed has to do
  // nothing.
  engine::uninstall_engine_commands();
  for (const char* command :
       {"set_languages", "set_enabled_languages", "get_enabled_languages", "set_recognition_languages",
        "get_multi_language", "set_text_display_mode", "set_conversation_mode", "gpu_warmup_stage",
        "get_asr_backend", "set_asr_backend", "get_asr_mode", "choose_asr_session_tier", "get_resource_status",
        "get_integration_mode", "set_integration_mode"}) {
    // The payload is "{}" even for commands with required arguments, so the missing context must
    // be found before the arguments are read; otherwise "set_languages" would complain about
    // `native`. A new command that needs the engine belongs in this list.
    EXPECT_EQ(rejected(command, "{}"),
              std::string(command) + ": the translation and engine commands service is not available in this build");
  }
}

// ---- Recognition backend, mode and tier ----

TEST_F(RecognitionCommands, AsrModeReportsEveryKeyInOrder) {
  const char* const keys[] = {"mode",           "configured_mode",  "session_tier",    "backend",
                              "switch_enabled", "switch_disabled_reason", "reason_code", "reason_free_gb",
                              "reason_needed_gb", "reason_total_gb", "reason_self_gb", "limited_mode",
                              "available_modes"};
  for (const auto& [command, payload] : {std::pair{"get_asr_mode", "{}"},
                                         std::pair{"choose_asr_session_tier", R"({"tier":"standard"})"}}) {
    const Answer a = call(command, payload);
    ASSERT_EQ(a.kind, Answer::Kind::Resolved) << command << " -> " << a.json;
    // Each search starts where the previous key was found, so a key that comes too early in the
    // text is not found again and fails the row. The opening quote in the search text keeps "mode"
    // from matching inside "configured_mode".
    std::size_t at = 0;
    for (const char* key : keys) {
      const std::size_t found = a.json.find(std::string("\"") + key + "\":", at);
      ASSERT_NE(found, std::string::npos) << key << " in " << a.json;
      at = found;
    }
    const Value mode = Value::parse(a.json);
    // Together with the search above this leaves no room for an additional key at the top level.
    EXPECT_EQ(mode.size(), std::size(keys));
    EXPECT_EQ(mode["configured_mode"], "standard") << a.json;
    EXPECT_TRUE(mode["available_modes"].is_array());
  }
  EXPECT_EQ(ops_->last_args("asr.choose_session_tier")["tier"], "standard");
  EXPECT_TRUE(ops_->last_args("asr.choose_session_tier").contains("gaming"));
  EXPECT_EQ(ops_->last_args("asr.mode")["settings"]["models"]["asr_mode"], "standard");
}

TEST_F(RecognitionCommands, OnlyTheStandardTierCanBeChosen) {
  // The name must match exactly: another case, an empty text or a trailing space is refused, and
  // the error quotes the text as it came.
  for (const char* tier : {"legacy", "Standard", "", "standard "}) {
    const Value payload{{"tier", tier}};
    EXPECT_EQ(rejected("choose_asr_session_tier", payload.dump()),
              std::string("Invalid ASR tier '") + tier + "'. Only 'standard' can be chosen.");
  }
  // The tier is checked by the command itself, before it asks the engine for anything, the gaming
  // context included.
  EXPECT_TRUE(ops_->calls().empty()) << ops_->names().front();
}

TEST_F(RecognitionCommands, ScriptedEngineReplies_AsrModeAbsentValuesAreNull) {
  auto engine = scripted_only();
  // Keys the engine leaves out come back as null, so the page finds all of them each time, and
  // `extra` is dropped. The whole text is compared, which fixes the key order too.
  engine->script("asr.mode", Value::parse(R"({"mode":"legacy","configured_mode":"standard","backend":"auto",
      "switch_enabled":false,"limited_mode":true,"reason_free_gb":1.5,"extra":0,
      "available_modes":[{"id":"legacy","label":"Legacy","description":"d","experimental":false}]})"));
  const Answer a = call("get_asr_mode", "{}");
  ASSERT_EQ(a.kind, Answer::Kind::Resolved) << a.json;
  EXPECT_EQ(a.json,
            R"({"mode":"legacy","configured_mode":"standard","session_tier":null,"backend":"auto",)"
            R"("switch_enabled":false,"switch_disabled_reason":null,"reason_code":null,"reason_free_gb":1.5,)"
            R"("reason_needed_gb":null,"reason_total_gb":null,"reason_self_gb":null,"limited_mode":true,)"
            R"("available_modes":[{"id":"legacy","label":"Legacy","description":"d","experimental":false}]})");

  // Not every key may be absent: without `available_modes` the reply is refused and not filled in
  // with null.
  engine->script("asr.mode", Value::parse(R"({"mode":"legacy","configured_mode":"standard","backend":"auto",
      "switch_enabled":false,"limited_mode":true})"));
  EXPECT_EQ(rejected("get_asr_mode", "{}"), "asr.mode: unexpected reply: missing field `available_modes`");
  engine->script("asr.choose_session_tier", Value::parse(R"({"mode":1})"));
  EXPECT_TRUE(rejected("choose_asr_session_tier", R"({"tier":"standard"})")
                  .starts_with("asr.choose_session_tier: unexpected reply: "));
}

TEST_F(RecognitionCommands, AsrBackendIsWhatTheEngineReports) {
  // The default that new application state starts with; the change to "auto" below is only visible
  // because of it.
  EXPECT_EQ(state_->config_copy().models.asr_backend, "sherpa-local");
  const Answer set = call("set_asr_backend", R"({"backend":"auto"})");
  ASSERT_EQ(set.kind, Answer::Kind::Resolved) << set.json;
  EXPECT_TRUE(set.json.starts_with(R"({"backend":"auto","languages":{)")) << set.json;
  EXPECT_EQ(Value::parse(set.json).size(), 2U);
  EXPECT_EQ(state_->config_copy().models.asr_backend, "auto");

  // The read sends the configured backend alone and answers the engine's report unchanged.
  const Value got = resolved("get_asr_backend", "{}");
  // The arguments are compared as a whole: this read sends one setting, not the full snapshot that
  // the language commands send.
  EXPECT_EQ(ops_->last_args("asr.backend"), Value::parse(R"({"settings":{"models":{"asr_backend":"auto"}}})"));
  EXPECT_EQ(got["backend"], "auto");
  EXPECT_TRUE(got["languages"].is_object());

  // Near misses of the two accepted names. Each is refused and leaves the "auto" stored above in
  // place.
  for (const char* backend : {"sherpa", "", "AUTO"}) {
    EXPECT_EQ(rejected("set_asr_backend", Value{{"backend", backend}}.dump()),
              std::string("Invalid ASR backend '") + backend + "'. Use 'auto' or 'sherpa-local'.");
    EXPECT_EQ(state_->config_copy().models.asr_backend, "auto");
  }
  // Also leaves the suite's shared engine on the backend that the settings of the next test start
  // with.
  EXPECT_EQ(resolved("set_asr_backend", R"({"backend":"sherpa-local"})")["backend"], "sherpa-local");
  EXPECT_EQ(state_->config_copy().models.asr_backend, "sherpa-local");
}

TEST_F(RecognitionCommands, ScriptedEngineReplies_SetAsrBackendKeepsTheRepliedBackend) {
  auto engine = scripted_only();
  // The request says "auto" but the engine says "x", and "x" is both answered and stored: the two
  // accepted names limit the request, not the reply. In the answer `backend` comes first and the
  // languages are sorted by code, so "en" goes before "ja".
  engine->script("asr.set_backend", Value::parse(R"({"languages":{"ja":"cloud","en":"sherpa-local"},"backend":"x"})"));
  EXPECT_EQ(call("set_asr_backend", R"({"backend":"auto"})").json,
            R"({"backend":"x","languages":{"en":"sherpa-local","ja":"cloud"}})");
  EXPECT_EQ(state_->config_copy().models.asr_backend, "x");
  // A reply without `languages` is refused as a whole. Its `backend` "auto" is readable but is not
  // stored, so the setting is still "x".
  engine->script("asr.set_backend", Value::parse(R"({"backend":"auto"})"));
  EXPECT_EQ(rejected("set_asr_backend", R"({"backend":"auto"})"),
            "asr.set_backend: unexpected reply: missing field `languages`");
  EXPECT_EQ(state_->config_copy().models.asr_backend, "x");
}

TEST_F(RecognitionCommands, WarmUpStageAndResourceStatusAreTheEnginesReplies) {
  // Null is a proper answer here, meaning that the engine has no stage to report.
  EXPECT_EQ(call("gpu_warmup_stage", "{}").json, "null");
  EXPECT_EQ(ops_->last_args("asr.gpu_warmup_stage"), Value::object());
  const Value status = resolved("get_resource_status", "{}");
  EXPECT_TRUE(status.is_object()) << status.dump();
  EXPECT_EQ(ops_->last_args("runtime.resource_status"), Value());
}

TEST_F(RecognitionCommands, ScriptedEngineReplies_WarmUpStage) {
  auto engine = scripted_only();
  engine->script("asr.gpu_warmup_stage", Value("compiling \"shaders\""));
  EXPECT_EQ(call("gpu_warmup_stage", "{}").json, R"("compiling \"shaders\"")");
  // The stage must be a text or null; a number is refused, not turned into text.
  engine->script("asr.gpu_warmup_stage", Value(3));
  EXPECT_TRUE(rejected("gpu_warmup_stage", "{}").starts_with("asr.gpu_warmup_stage: unexpected reply: "));
}

TEST_F(RecognitionCommands, ScriptedEngineReplies_SpeechModelProbeStopsAskingAnEngineWithoutIt) {
  // The flag belongs to the process and not to the engine object, so a value left by earlier code
  // would keep the first read from asking at all. It is cleared again at the end for the same
  // reason.
  client::asr_model::ENGINE_LACKS_OP.store(false);
  auto engine = scripted_only();
  // `value()` takes off only what `block_on` wraps around the result. What remains is an optional
  // that is empty when the engine gave no usable state.
  auto read = [&] { return seams_->runtime->block_on(recognition::read_speech_model_state(*engine)).value(); };
  engine->script("asr.model", Value{{"preference", "large"}, {"large", {{"local_ready", true}}}});
  auto state = read();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->preference, client::asr_model::Preference::Large);
  EXPECT_TRUE(state->large_local_ready);
  // An ordinary error gives no state but leaves the flag alone, so the next read asks the engine
  // again. Only "unknown_op" stops the asking, because an engine that lacks the operation won't
  // gain it while it runs.
  engine->script("asr.model", std::unexpected(ops::OpError::engine("models are busy")));
  EXPECT_FALSE(read().has_value());
  EXPECT_FALSE(client::asr_model::ENGINE_LACKS_OP.load());

  engine->script("asr.model", std::unexpected(ops::OpError::unknown_op("asr.model")));
  EXPECT_FALSE(read().has_value());
  EXPECT_TRUE(client::asr_model::ENGINE_LACKS_OP.load());
  // The count is the real proof. This engine would answer "unknown_op" to an unscripted call
  // anyway, so the empty results below would look the same if the calls were still being made. The
  // flag set by "asr.model" also holds back "asr.set_model".
  const std::size_t asked = engine->calls().size();
  EXPECT_FALSE(read().has_value());
  auto absent = seams_->runtime->block_on(recognition::ask_speech_model(*engine, "asr.set_model", Value::object()));
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(std::holds_alternative<recognition::SpeechModelAbsent>(*absent));
  EXPECT_EQ(engine->calls().size(), asked);
  client::asr_model::ENGINE_LACKS_OP.store(false);
}

// ---- Integration mode ----

TEST_F(RecognitionCommands, IntegrationModeIsTheEnginesWithTheFixedList) {
  // Compared as raw text, so the order of the modes, their keys and their wording are all fixed:
  // changing a description means changing it here.
  constexpr const char* kModes =
      R"([{"id":"stable","name":"Stable",)"
      R"("description":"Only show final translations. Best quality, no flickering."},)"
      R"({"id":"gaming","name":"Gaming",)"
      R"("description":"Fast updates with partial translations. Best for real-time gaming."},)"
      R"({"id":"meeting","name":"Meeting",)"
      R"("description":"Balanced quality and latency. Good for meetings and calls."}])";
  // "gaming" appears twice in a row to show that choosing the current mode again is accepted. The
  // list ends with "stable", which the checks after the refusals count on.
  for (const char* mode : {"meeting", "gaming", "gaming", "stable"}) {
    EXPECT_EQ(resolved("set_integration_mode", Value{{"mode", mode}}.dump()), Value()) << mode;
    EXPECT_EQ(ops_->last_args("session.set_integration_mode"), (Value{{"mode", mode}}));
    EXPECT_EQ(call("get_integration_mode", "{}").json,
              std::string(R"({"currentMode":")") + mode + R"(","availableModes":)" + kModes + "}");
  }
  EXPECT_EQ(ops_->last_args("session.integration_mode"), Value::object());
  for (const char* mode : {"", "turbo", "Gaming"}) {
    EXPECT_EQ(rejected("set_integration_mode", Value{{"mode", mode}}.dump()),
              std::string("Unknown integration mode: ") + mode);
  }
  // The refused modes have not moved the engine from "stable". The mode lives in the shared engine
  // and not in `state_`, so this is also what later tests find.
  EXPECT_EQ(call("get_integration_mode", "{}").json,
            std::string(R"({"currentMode":"stable","availableModes":)") + kModes + "}");
}

TEST_F(RecognitionCommands, ScriptedEngineReplies_IntegrationMode) {
  auto engine = scripted_only();
  // The current mode is passed on even when it is not one of the listed ones; the list stays at
  // its three entries, and "legacy" is not added to it.
  engine->script("session.integration_mode", Value("legacy"));
  const Value info = resolved("get_integration_mode", "{}");
  EXPECT_EQ(info["currentMode"], "legacy");
  ASSERT_EQ(info["availableModes"].size(), 3U);
  EXPECT_EQ(info["availableModes"][2]["id"], "meeting");

  // An error from the engine reaches the page with its text unchanged, while a reply of the wrong
  // shape is reported with the operation's name in front, as in the two cases after this one.
  engine->script("session.integration_mode", std::unexpected(ops::OpError::not_ready("no pipeline")));
  EXPECT_EQ(rejected("get_integration_mode", "{}"), "no pipeline");
  engine->script("session.integration_mode", Value{{"mode", "gaming"}});
  EXPECT_TRUE(rejected("get_integration_mode", "{}").starts_with("session.integration_mode: unexpected reply: "));
  // A bare true does not pass for success: the reply to a change is checked for its type just as
  // the reply to a read is.
  engine->script("session.set_integration_mode", Value(true));
  EXPECT_TRUE(rejected("set_integration_mode", R"({"mode":"gaming"})")
                  .starts_with("session.set_integration_mode: unexpected reply: "));
}

}  // namespace kavrel::commands::recognition_commands_test
