// The privacy page's commands through the command handler, against the real
// engine library (one engine for the suite); a forwarding engine records the
// calls and stands in only for replies the real engine never gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/commands/engine_context.h"
#include "client/commands/handler.h"
#include "client/commands/privacy_settings.h"
#include "client/config/settings.h"
#include "client/config/settings_manager.h"
#include "client/engine_client/engine_client.h"
#include "core/runtime/runtime.h"
#include "tests/client/commands/probe.h"
#include "tests/client/engine_client/fakes.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::commands::privacy_settings {
namespace {

namespace ec = client::engine_client;
namespace eb = kavrel::engine_binding;
using json::Value;
using kavrel::testing::TempDir;

// Records every call; answers from `standing` when the operation is there,
// else forwards to the real engine.
class Recording : public ec::EngineOps {
 public:
  // `real` is shared with the suite, so a test's recorder can go away without ending the engine
  // behind it.
  explicit Recording(std::shared_ptr<ec::EngineOps> real) : real_(std::move(real)) {}
  // The call is written down first and answered second, so an operation with a standing reply
  // shows up in calls() just like a forwarded one.
  boost::asio::awaitable<ec::OpResult> call(std::string op, Value args) override {
    std::optional<ec::OpResult> standing;
    {
      // The lock covers the bookkeeping only and ends with this block. A std::mutex held across
      // the co_await below could be released on another thread, and would block other calls
      // meanwhile.
      std::lock_guard held(m_);
      // Copies are taken here because `op` and `args` are moved into the forwarded call further
      // down.
      calls_.emplace_back(op, args);
      // The reply is copied out, so it stays in place for later calls of the same operation.
      if (auto it = standing_.find(op); it != standing_.end()) standing = it->second;
    }
    if (standing) co_return std::move(*standing);
    // An awaitable is move-only, so the named one has to be moved into co_await.
    auto forwarded = real_->call(std::move(op), std::move(args));
    co_return co_await std::move(forwarded);
  }
  // A second reply for the same operation replaces the first. It stands until the test ends, since
  // each test gets its own recorder.
  void standing(const std::string& op, ec::OpResult result) {
    std::lock_guard held(m_);
    standing_.insert_or_assign(op, std::move(result));
  }
  // Hands out a copy made under the lock, so a test can loop over it while further calls are being
  // recorded.
  std::vector<std::pair<std::string, Value>> calls() const {
    std::lock_guard held(m_);
    return calls_;
  }
  // Takes no lock itself: calls() locks m_, and locking a std::mutex twice on one thread is
  // undefined.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.first);
    return out;
  }

 private:
  std::shared_ptr<ec::EngineOps> real_;
  mutable std::mutex m_;
  std::map<std::string, ec::OpResult> standing_;
  std::vector<std::pair<std::string, Value>> calls_;
};

// The engine, its library and the seams are shared by the suite, while the data folder, settings,
// AppState and recorder are new for each test. What one test writes to its settings file is
// therefore not seen by the next, but what it tells the engine may be.
class PrivacyCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sdk_ = new eb::Sdk(std::move(eb::Sdk::load_from(KAVREL_SDK_LIBRARY).value()));
    seams_ = new ec::testing::FakeSeams();
    ec::ClientOptions options;
    options.sdk = sdk_;
    auto created = ec::EngineClient::create(eb::EngineOptions{}, {}, seams_->seams, std::move(options));
    ASSERT_TRUE(created.has_value()) << created.error();
    // The shared_ptr itself lives on the heap so that TearDownTestSuite decides when the suite's
    // reference ends, not the destruction of statics at program exit.
    engine_ = new std::shared_ptr<ec::EngineClient>(std::move(*created));
  }
  // The engine's reference goes first, then the seams it was created with.
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
    delete seams_;
    seams_ = nullptr;
  }

  // The data folder has to be redirected before a command runs, because the queue folders are
  // looked up beneath it.
  void SetUp() override {
    // The value is copied into a string at once: the pointer from getenv may no longer be valid
    // after setenv.
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_data_home_ = old;
    ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    state_ = std::make_shared<client::AppState>();
    state_->engine = *engine_;
    state_->settings = std::make_shared<config::SettingsManager>(home_.path() / "config.json");
    // AppState holds the engine itself, while the command context gets the recorder around it. So
    // ops_ sees what the commands send through the context and nothing else.
    ops_ = std::make_shared<Recording>(*engine_);
    engine::EngineCommandContext ctx;
    ctx.state = state_;
    ctx.engine = ops_;
    engine::install_engine_commands(std::move(ctx));
  }
  // The commands are uninstalled before the environment is put back. An XDG_DATA_HOME that was set
  // but empty is restored as empty, not unset.
  void TearDown() override {
    engine::uninstall_engine_commands();
    if (old_data_home_)
      ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }

  // Runs one command through a new handler, as a page would, and blocks until the first answer.
  // The count is taken after that answer and catches a command that has answered twice by then.
  Answer call(const std::string& command, const std::string& payload = "{}") {
    Handler handler({.runtime = seams_->runtime.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
    commands::testing::Probe probe;
    EXPECT_TRUE(handler.invoke_handler(probe.json(command, payload)));
    Answer answer = probe.wait();
    EXPECT_EQ(probe.count(), 1U) << command;
    return answer;
  }
  // Parses into ordered_json, which keeps the keys as the command wrote them, so a test can check
  // their order. A rejection is reported as a failure here and gives a null value back.
  nlohmann::ordered_json resolved(const std::string& command, const std::string& payload = "{}") {
    const Answer a = call(command, payload);
    EXPECT_EQ(a.kind, Answer::Kind::Resolved) << command << " " << payload << " -> " << a.json;
    return a.kind == Answer::Kind::Resolved ? nlohmann::ordered_json::parse(a.json) : nlohmann::ordered_json();
  }
  // A rejection is a JSON string, returned here without its quotes and escapes. A command that
  // resolved gives a text in parentheses that no expected error equals, so the failed comparison
  // shows what came back.
  std::string rejected(const std::string& command, const std::string& payload) {
    const Answer a = call(command, payload);
    if (a.kind != Answer::Kind::Rejected) return "(resolved: " + a.json + ")";
    return nlohmann::json::parse(a.json).get<std::string>();
  }
  config::Config stored() const { return state_->settings->load().value(); }
  // The real engine's own answer to `op` with {}.
  Value engine_answer(const char* op) {
    // Goes around the recorder, so asking for the expected value adds nothing to ops_->calls().
    // The two value() calls below unwrap first what block_on returns, then the engine's own
    // result.
    auto calling = (*engine_)->call(op, Value::object());
    return seams_->runtime->block_on(std::move(calling)).value().value();
  }

  static eb::Sdk* sdk_;
  static ec::testing::FakeSeams* seams_;
  static std::shared_ptr<ec::EngineClient>* engine_;
  // GoogleTest builds a new fixture object for each test, so each one starts with an empty folder.
  TempDir home_ = TempDir::create("privacy-cmd-").value();
  // Empty means the variable was not set before the test.
  std::optional<std::string> old_data_home_;
  std::shared_ptr<client::AppState> state_;
  std::shared_ptr<Recording> ops_;
};

eb::Sdk* PrivacyCommands::sdk_ = nullptr;
ec::testing::FakeSeams* PrivacyCommands::seams_ = nullptr;
std::shared_ptr<ec::EngineClient>* PrivacyCommands::engine_ = nullptr;

TEST(PrivacyRecords, CloudAudioStateAndChoiceArguments) {
  const auto state = [](const char* snapshot) { return cloud_audio_state(Value::parse(snapshot)).dump(); };
  EXPECT_EQ(state(R"({"available":true,"choice":"cloud","active":true,"offer_pending":true})"),
            R"({"active":true,"available":true,"choice":"cloud","offerPending":true})");
  // A flag that is missing or not a boolean reads as false: "yes" does not make the audio
  // available. "undecided" becomes a null choice, and a snapshot that is not an object gives null
  // as a whole.
  EXPECT_EQ(state(R"({"choice":"undecided","available":"yes"})"),
            R"({"active":false,"available":false,"choice":null,"offerPending":false})");
  EXPECT_EQ(state("[1]"), "null");

  // A case has either `args` or `error`; the other is null and tells the loop which outcome to
  // expect.
  struct Case {
    std::optional<std::string> choice;
    std::optional<std::uint32_t> copy;
    const char* args;   // or
    const char* error;
  };
  // Taking the choice back drops the version: null with 5 sends no copy_version. Zero is a version
  // like any other, and 4294967295, the largest 32-bit unsigned value, must come through without
  // turning negative. Choices are matched with their case, so "Cloud" is unknown.
  const Case cases[] = {
      {std::nullopt, 5u, R"({"choice":null})", nullptr},
      {"local", 0u, R"({"choice":"local","copy_version":0})", nullptr},
      {"cloud", 4294967295u, R"({"choice":"cloud","copy_version":4294967295})", nullptr},
      {"cloud", std::nullopt, nullptr, "a cloud audio choice needs the consent copy version"},
      {"Cloud", 3u, nullptr, "unknown cloud audio choice: Cloud"},
  };
  for (const auto& c : cases) {
    auto got = set_cloud_audio_args(c.choice, c.copy);
    if (c.args) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->dump(), c.args);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST_F(PrivacyCommands, TheReplyShowsTheStoredSwitchesAndTheEnginesState) {
  config::Config settings;
  // Both values are the opposite of their defaults, so a reply built from defaults would fail
  // below.
  settings.privacy.session_telemetry_enabled = false;
  settings.privacy.cloud_audio_offered = true;
  ASSERT_TRUE(state_->settings->save(settings));
  const auto reply = resolved("privacy_get_preferences");
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  // The order of the keys is part of what is compared here.
  EXPECT_EQ(keys, (std::vector<std::string>{"crashReportingEnabled", "sessionTelemetryEnabled",
                                            "localSpeechDecoderInstalled", "cloudAudio", "cloudAudioOffered",
                                            "localSpeechDecoderModel"}));
  EXPECT_EQ(reply["crashReportingEnabled"], true);
  EXPECT_EQ(reply["sessionTelemetryEnabled"], false);
  EXPECT_EQ(reply["cloudAudioOffered"], true);
  // The expected value is asked from the engine, so the test holds whether or not a decoder is
  // present. A reply without the field counts as not installed.
  const Value decoder = engine_answer("asr.decoder_status");
  EXPECT_EQ(reply["localSpeechDecoderInstalled"], decoder.value("present", false));
  const Value assist = engine_answer("asr.cloud_assist");
  const Value expected_cloud = assist.contains("cloud_audio") ? cloud_audio_state(assist["cloud_audio"]) : Value();
  // Parsing again into plain nlohmann::json sorts the keys, so this compares the content and not
  // the order.
  EXPECT_EQ(nlohmann::json::parse(reply["cloudAudio"].dump()).dump(), expected_cloud.dump());

  // An unreadable settings file reads as the defaults.
  { std::ofstream(home_.path() / "config.json") << "{not json"; }
  const auto defaults = resolved("privacy_get_preferences");
  // The same two switches were stored the other way round above, so these values cannot come from
  // the earlier save.
  EXPECT_EQ(defaults["sessionTelemetryEnabled"], true);
  EXPECT_EQ(defaults["cloudAudioOffered"], false);
}

TEST_F(PrivacyCommands, UpdatesStoreOnlyWhatWasGivenAndNeverClearTheOffer) {
  config::Config settings;
  settings.privacy.cloud_audio_offered = true;
  ASSERT_TRUE(state_->settings->save(settings));
  // An update with no fields is valid and must leave the stored switches as they were.
  auto reply = resolved("privacy_update_preferences");
  EXPECT_EQ(stored().privacy, settings.privacy);
  // The offer was stored as true, and the false sent here is not taken over.
  reply = resolved("privacy_update_preferences", R"({"crashReportingEnabled":false,"cloudAudioOffered":false})");
  EXPECT_EQ(reply["crashReportingEnabled"], false);
  EXPECT_EQ(reply["cloudAudioOffered"], true);
  EXPECT_FALSE(stored().privacy.crash_reporting_enabled);
  EXPECT_TRUE(stored().privacy.session_telemetry_enabled);
  EXPECT_TRUE(stored().privacy.cloud_audio_offered);
  // The copy in memory has to follow the file, or readers of AppState would go on using the old
  // switch.
  EXPECT_FALSE(state_->config_copy().privacy.crash_reporting_enabled);

  EXPECT_NE(rejected("privacy_update_preferences", R"({"crashReportingEnabled":"no"})").find("invalid args `crashReportingEnabled`"),
            std::string::npos);
}

TEST_F(PrivacyCommands, SessionStatisticsOffPurgesBothQueues) {
  // This is where the commands look because SetUp pointed XDG_DATA_HOME at home_.
  const auto updater = home_.path() / "kavrel" / "updater";
  for (const char* queue : {"sessions", "ocr_sessions"}) {
    std::filesystem::create_directories(updater / queue / "pending");
    std::ofstream(updater / queue / "pending" / "s1.json") << "{}";
  }
  // A crash report is the control: turning off session statistics must leave it alone.
  std::filesystem::create_directories(updater / "crash");
  std::ofstream(updater / "crash" / "r1.json") << "{}";
  const auto reply = resolved("privacy_update_preferences", R"({"sessionTelemetryEnabled":false})");
  EXPECT_EQ(reply["sessionTelemetryEnabled"], false);
  EXPECT_FALSE(std::filesystem::exists(updater / "sessions" / "pending" / "s1.json"));
  EXPECT_FALSE(std::filesystem::exists(updater / "ocr_sessions" / "pending" / "s1.json"));
  EXPECT_TRUE(std::filesystem::exists(updater / "crash" / "r1.json"));
}

TEST_F(PrivacyCommands, AFailedSaveChangesNothing) {
  // The settings file's folder is a plain file.
  { std::ofstream(home_.path() / "blocked") << "x"; }
  state_->settings = std::make_shared<config::SettingsManager>(home_.path() / "blocked" / "config.json");
  const auto before = state_->config_copy().privacy;
  const std::string error = rejected("privacy_update_preferences", R"({"crashReportingEnabled":false})");
  // Only the start of the message is fixed; the rest depends on the cause of the failure.
  EXPECT_EQ(error.rfind("Failed to save preferences: ", 0), 0U) << error;
  // The switch in memory may change only after the save has worked, else memory and file would
  // disagree.
  EXPECT_EQ(state_->config_copy().privacy, before);
}

TEST_F(PrivacyCommands, TheCloudAudioChoiceReachesTheEngineOnlyWhenItIsSound) {
  EXPECT_EQ(rejected("privacy_set_cloud_audio", R"({"choice":"cloud"})"),
            "a cloud audio choice needs the consent copy version");
  EXPECT_EQ(rejected("privacy_set_cloud_audio", R"({"choice":"Cloud","copyVersion":3})"),
            "unknown cloud audio choice: Cloud");
  // A fraction, a negative number and 4294967296, one more than 32 unsigned bits hold, are refused
  // as arguments rather than rounded or wrapped to 0.
  for (const char* bad : {R"({"choice":"local","copyVersion":1.5})", R"({"choice":"local","copyVersion":-1})",
                          R"({"choice":"local","copyVersion":4294967296})"})
    EXPECT_NE(rejected("privacy_set_cloud_audio", bad).find("invalid args `copyVersion`"), std::string::npos) << bad;
  // None of the five refusals above got as far as an engine call.
  EXPECT_TRUE(ops_->calls().empty());

  // The accepted path can be tested only if this engine reports cloud audio, so the block depends
  // on its answer.
  const Value assist = engine_answer("asr.cloud_assist");
  if (assist.contains("cloud_audio") && assist["cloud_audio"].is_object()) {
    const auto state = resolved("privacy_set_cloud_audio", R"({"choice":"local","copyVersion":3})");
    EXPECT_TRUE(state.is_object());
    Value sent;
    // Earlier calls stay in the record, so the loop runs to the end and keeps the last match. The
    // second loop below thus ends on the null choice, not on "local".
    for (const auto& [op, args] : ops_->calls())
      if (op == "asr.set_cloud_audio") sent = args;
    EXPECT_EQ(sent.dump(), R"({"choice":"local","copy_version":3})");
    // Back to undecided, whatever version came with it.
    resolved("privacy_set_cloud_audio", R"({"choice":null,"copyVersion":5})");
    for (const auto& [op, args] : ops_->calls())
      if (op == "asr.set_cloud_audio") sent = args;
    EXPECT_EQ(sent.dump(), R"({"choice":null})");
  }

  // An engine without cloud processing.
  ops_->standing("asr.cloud_assist", Value{{"route", "local"}});
  // Calls made before this point may include valid asr.set_cloud_audio ones, so the check below
  // starts from here.
  const auto before = ops_->calls().size();
  EXPECT_EQ(rejected("privacy_set_cloud_audio", R"({"choice":"cloud","copyVersion":3})"),
            "cloud audio processing is not available in this engine");
  for (std::size_t i = before; i < ops_->calls().size(); ++i) EXPECT_NE(ops_->calls()[i].first, "asr.set_cloud_audio");
  EXPECT_TRUE(resolved("privacy_get_preferences")["cloudAudio"].is_null());
}

TEST_F(PrivacyCommands, RenderedMarksAndTimelinesReachTheEngine) {
  // An empty id is answered at once, with nothing sent to the engine.
  EXPECT_EQ(call("telemetry_mark_rendered", R"({"utteranceId":""})").json, "null");
  EXPECT_TRUE(ops_->calls().empty());
  EXPECT_EQ(call("telemetry_mark_rendered", R"({"utteranceId":"u-17"})").json, "null");
  // An ASSERT, because the next line indexes the first call.
  ASSERT_EQ(ops_->names(), std::vector<std::string>{"timeline.record"});
  EXPECT_EQ(ops_->calls()[0].second.dump(), R"({"kind":"render","utterance_id":"u-17"})");
  // A failed record still answers null.
  ops_->standing("timeline.record", std::unexpected(ops::OpError::engine("timeline.record: no session")));
  EXPECT_EQ(call("telemetry_mark_rendered", R"({"utteranceId":"u-18"})").json, "null");

  const auto timelines = resolved("telemetry_get_session_timelines");
  // Both sides are compared with sorted keys. The command's call was forwarded, so both come from
  // the same engine.
  EXPECT_EQ(nlohmann::json::parse(timelines.dump()).dump(), engine_answer("timeline.snapshot").dump());
  ops_->standing("timeline.snapshot", std::unexpected(ops::OpError::not_ready("timeline.snapshot: no engine")));
  // Unlike a failed mark, a failed snapshot is rejected, with the engine's text unchanged.
  EXPECT_EQ(rejected("telemetry_get_session_timelines", "{}"), "timeline.snapshot: no engine");
}

}  // namespace
}  // namespace kavrel::commands::privacy_settings
