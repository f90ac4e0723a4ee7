// The privacy page's commands through the command handler, against the real
// engine library (one engine for the suite); a forwarding engine records the
// calls and stands in only for replies the real engine never gives.
#include <gtest/gtest.h>

#include "client/telemetry/update_events/recording.h"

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
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/dispatch/handler.h"
#include "client/commands/translation/asr_model.h"
#include "client/commands/developer/cloud_audio_dev.h"
#include "client/commands/developer/dev_cloud_commands.h"
#include "client/commands/feedback/feedback.h"
#include "client/commands/feedback/privacy_settings.h"
#include "client/config/startup.h"
#include "core/endpoints/endpoints.h"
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
  explicit Recording(std::shared_ptr<ec::EngineOps> real) : real_(std::move(real)) {}
  // Records the call first and picks the answer afterwards, so calls that get a standing reply or
  // fail are in the list too.
  boost::asio::awaitable<ec::OpResult> call(std::string op, Value args) override {
    std::optional<ec::OpResult> standing;
    {
      // The lock covers only the bookkeeping. The standing reply is copied out so that the mutex
      // is released before the coroutine awaits the engine.
      std::lock_guard held(m_);
      calls_.emplace_back(op, args);
      if (auto it = standing_.find(op); it != standing_.end()) standing = it->second;
    }
    if (standing) co_return std::move(*standing);
    auto forwarded = real_->call(std::move(op), std::move(args));
    co_return co_await std::move(forwarded);
  }
  // Replaces an earlier reply for the same operation, which lets a test change the engine's
  // behaviour midway. A reply cannot be withdrawn; it lasts as long as this object.
  void standing(const std::string& op, ec::OpResult result) {
    std::lock_guard held(m_);
    standing_.insert_or_assign(op, std::move(result));
  }
  // Returns a copy taken under the lock, so a test can walk the list while commands may still be
  // adding to it from runtime threads.
  std::vector<std::pair<std::string, Value>> calls() const {
    std::lock_guard held(m_);
    return calls_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // Leaves the locking to calls(). Taking m_ here as well would deadlock, since the mutex is not
    // recursive.
    for (const auto& c : calls()) out.push_back(c.first);
    return out;
  }

 private:
  std::shared_ptr<ec::EngineOps> real_;
  mutable std::mutex m_;
  std::map<std::string, ec::OpResult> standing_;
  std::vector<std::pair<std::string, Value>> calls_;
};

// The engine, its library and its seams are shared by a suite, while the settings folder, app
// state and recorder are made anew in SetUp. Tests drive commands through call() and its two
// wrappers, then look at ops_ for what reached the engine and at stored() for what was saved.
class PrivacyCommands : public ::testing::Test {
 protected:
  // Inherited by the fixtures derived from this one, and run once for each of their suites, so the
  // static pointers are filled again each time.
  static void SetUpTestSuite() {
    sdk_ = new eb::Sdk(std::move(eb::Sdk::load_from(KAVREL_SDK_LIBRARY).value()));
    seams_ = new ec::testing::FakeSeams();
    ec::ClientOptions options;
    options.sdk = sdk_;
    auto created = ec::EngineClient::create(eb::EngineOptions{}, {}, seams_->seams, std::move(options));
    ASSERT_TRUE(created.has_value()) << created.error();
    engine_ = new std::shared_ptr<ec::EngineClient>(std::move(*created));
  }
  static void TearDownTestSuite() {
    // The engine handle goes before the seams it was created from, since those hold the runtime it
    // works with.
    delete engine_;
    engine_ = nullptr;
    delete seams_;
    seams_ = nullptr;
  }

  void SetUp() override {
    // An optional keeps "was not set" apart from "was set to an empty string", so TearDown can
    // restore either case. The variable is pointed at the temporary folder so that the update and
    // telemetry queues are looked up there and not in the user's own data.
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_data_home_ = old;
    ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    state_ = std::make_shared<client::AppState>();
    // The app state gets the real engine, while the command context below gets the recorder around
    // it. Only calls made through the context show up in ops_.
    state_->engine = *engine_;
    state_->settings = std::make_shared<config::SettingsManager>(home_.path() / "config.json");
    ops_ = std::make_shared<Recording>(*engine_);
    engine::EngineCommandContext ctx;
    ctx.state = state_;
    ctx.engine = ops_;
    engine::install_engine_commands(std::move(ctx));
  }
  void TearDown() override {
    // The installed context is reached by handlers that are built later and not given it, so it
    // has to be taken out before the next test installs its own.
    engine::uninstall_engine_commands();
    if (old_data_home_)
      ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }

  // Builds a handler for each call; what carries over between calls is the installed context, not
  // the handler. The count is read after wait() to catch a command that answers twice.
  Answer call(const std::string& command, const std::string& payload = "{}") {
    Handler handler({.runtime = seams_->runtime.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
    commands::testing::Probe probe;
    EXPECT_TRUE(handler.invoke_handler(probe.json(command, payload)));
    Answer answer = probe.wait();
    EXPECT_EQ(probe.count(), 1U) << command;
    return answer;
  }
  // Parses into ordered_json so that tests can check the order of the keys as sent. If the kind is
  // wrong, the failure is recorded and a null document returned, so the test continues.
  nlohmann::ordered_json resolved(const std::string& command, const std::string& payload = "{}") {
    const Answer a = call(command, payload);
    EXPECT_EQ(a.kind, Answer::Kind::Resolved) << command << " " << payload << " -> " << a.json;
    return a.kind == Answer::Kind::Resolved ? nlohmann::ordered_json::parse(a.json) : nlohmann::ordered_json();
  }
  // Parsing strips the JSON quotes from the rejection text. Any other kind of answer gives a
  // marked string containing it, so the caller's comparison fails and shows what came back.
  std::string rejected(const std::string& command, const std::string& payload) {
    const Answer a = call(command, payload);
    if (a.kind != Answer::Kind::Rejected) return "(resolved: " + a.json + ")";
    return nlohmann::json::parse(a.json).get<std::string>();
  }
  // Loads through the settings manager and not from config_copy(), so tests can tell what was
  // saved from what is held in memory.
  config::Config stored() const { return state_->settings->load().value(); }
  // The real engine's own answer to `op` with {}.
  Value engine_answer(const char* op) {
    // Goes straight to the engine and past the recorder, so asking for an expected value does not
    // disturb the recorded calls.
    auto calling = (*engine_)->call(op, Value::object());
    return seams_->runtime->block_on(std::move(calling)).value().value();
  }

  static eb::Sdk* sdk_;
  static ec::testing::FakeSeams* seams_;
  static std::shared_ptr<ec::EngineClient>* engine_;
  TempDir home_ = TempDir::create("privacy-cmd-").value();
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
  // Nothing is taken on trust from the snapshot: the string "yes" is not a boolean and reads as
  // false, absent flags read as false, and "undecided" becomes null for the page.
  EXPECT_EQ(state(R"({"choice":"undecided","available":"yes"})"),
            R"({"active":false,"available":false,"choice":null,"offerPending":false})");
  EXPECT_EQ(state("[1]"), "null");

  struct Case {
    std::optional<std::string> choice;
    std::optional<std::uint32_t> copy;
    const char* args;   // or
    const char* error;
  };
  // A null choice discards its version (5 is not in the arguments). Both ends of the 32-bit range,
  // 0 and 4294967295, pass. "cloud" needs a version, and names are case-sensitive, so "Cloud" is
  // unknown.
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
  // Both values differ from the defaults, so the reply can only show them if it was read from the
  // saved settings. Crash reporting is left alone and must come back as its default, true.
  settings.privacy.session_telemetry_enabled = false;
  settings.privacy.cloud_audio_offered = true;
  ASSERT_TRUE(state_->settings->save(settings));
  const auto reply = resolved("privacy_get_preferences");
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  // Compares the order of the keys as well as the set.
  EXPECT_EQ(keys, (std::vector<std::string>{"crashReportingEnabled", "sessionTelemetryEnabled",
                                            "localSpeechDecoderInstalled", "cloudAudio", "cloudAudioOffered",
                                            "localSpeechDecoderModel"}));
  EXPECT_EQ(reply["crashReportingEnabled"], true);
  EXPECT_EQ(reply["sessionTelemetryEnabled"], false);
  EXPECT_EQ(reply["cloudAudioOffered"], true);
  const Value decoder = engine_answer("asr.decoder_status");
  EXPECT_EQ(reply["localSpeechDecoderInstalled"], decoder.value("present", false));
  const Value assist = engine_answer("asr.cloud_assist");
  // Whether the loaded engine offers cloud audio is not fixed here. The expectation is worked out
  // from its own reply, and is null when it has no cloud_audio record.
  const Value expected_cloud = assist.contains("cloud_audio") ? cloud_audio_state(assist["cloud_audio"]) : Value();
  // Reparsed into the unordered json type first, so that both sides are dumped with sorted keys
  // and only the content is compared.
  EXPECT_EQ(nlohmann::json::parse(reply["cloudAudio"].dump()).dump(), expected_cloud.dump());

  // An unreadable settings file reads as the defaults.
  { std::ofstream(home_.path() / "config.json") << "{not json"; }
  const auto defaults = resolved("privacy_get_preferences");
  EXPECT_EQ(defaults["sessionTelemetryEnabled"], true);
  EXPECT_EQ(defaults["cloudAudioOffered"], false);
}

TEST_F(PrivacyCommands, UpdatesStoreOnlyWhatWasGivenAndNeverClearTheOffer) {
  config::Config settings;
  settings.privacy.cloud_audio_offered = true;
  ASSERT_TRUE(state_->settings->save(settings));
  // An empty payload is a valid update that changes nothing: the stored privacy record equals the
  // one saved above.
  auto reply = resolved("privacy_update_preferences");
  EXPECT_EQ(stored().privacy, settings.privacy);
  // Trying to clear the offer is not an error. The key has no effect, and the offer stays true in
  // both the reply and the file.
  reply = resolved("privacy_update_preferences", R"({"crashReportingEnabled":false,"cloudAudioOffered":false})");
  EXPECT_EQ(reply["crashReportingEnabled"], false);
  EXPECT_EQ(reply["cloudAudioOffered"], true);
  EXPECT_FALSE(stored().privacy.crash_reporting_enabled);
  EXPECT_TRUE(stored().privacy.session_telemetry_enabled);
  EXPECT_TRUE(stored().privacy.cloud_audio_offered);
  // The copy in memory has to follow the file; the session switch, not mentioned in the payload,
  // keeps its value of true.
  EXPECT_FALSE(state_->config_copy().privacy.crash_reporting_enabled);

  // A wrong type is rejected by argument name. Only that part is matched, since the rest of the
  // message comes from the reader.
  EXPECT_NE(rejected("privacy_update_preferences", R"({"crashReportingEnabled":"no"})").find("invalid args `crashReportingEnabled`"),
            std::string::npos);
}

TEST_F(PrivacyCommands, SessionStatisticsOffPurgesBothQueues) {
  // Lies below the temporary folder that SetUp put into XDG_DATA_HOME. Both queues get a waiting
  // file, a failed file and a counter.
  const auto updater = home_.path() / "kavrel" / "updater";
  for (const char* queue : {"sessions", "ocr_sessions"}) {
    std::filesystem::create_directories(updater / queue / "pending");
    std::filesystem::create_directories(updater / queue / "failed");
    std::ofstream(updater / queue / "pending" / "s1.json") << "{}";
    std::ofstream(updater / queue / "failed" / "s0.json") << "{}";
    std::ofstream(updater / queue / "queue_state.json") << R"({"today_date":"2026-12-20","today_count":7})";
  }
  std::filesystem::create_directories(updater / "crash");
  // The crash queue belongs to the other switch, so turning session statistics off must leave this
  // file in place.
  std::ofstream(updater / "crash" / "r1.json") << "{}";
  const auto reply = resolved("privacy_update_preferences", R"({"sessionTelemetryEnabled":false})");
  EXPECT_EQ(reply["sessionTelemetryEnabled"], false);
  EXPECT_FALSE(std::filesystem::exists(updater / "sessions" / "pending" / "s1.json"));
  EXPECT_FALSE(std::filesystem::exists(updater / "ocr_sessions" / "pending" / "s1.json"));
  for (const char* queue : {"sessions", "ocr_sessions"}) {
    EXPECT_FALSE(std::filesystem::exists(updater / queue / "failed" / "s0.json")) << queue;
    // Only the queued documents go. The counter file stays, so the seven already counted for the
    // day are not forgotten by switching off.
    EXPECT_TRUE(std::filesystem::exists(updater / queue / "queue_state.json")) << "the day's count stays: " << queue;
  }
  EXPECT_TRUE(std::filesystem::exists(updater / "crash" / "r1.json"));
}

TEST_F(PrivacyCommands, CrashReportingSwitchesUpdateEventsAndOffDeletesTheirQueue) {
  const auto queue = home_.path() / "kavrel" / "updater" / "update_events";
  std::filesystem::create_directories(queue / "pending");
  std::ofstream(queue / "pending" / "001-e.json") << "{}";
  std::ofstream(queue / "queue_state.json") << "{}";
  resolved("privacy_update_preferences", R"({"crashReportingEnabled":false})");
  EXPECT_FALSE(kavrel::client::update_events::enabled());
  EXPECT_FALSE(std::filesystem::exists(queue / "pending"));
  // Unlike the session queues, this one loses its state file too, along with the whole pending
  // folder.
  EXPECT_FALSE(std::filesystem::exists(queue / "queue_state.json"));
  resolved("privacy_update_preferences", R"({"crashReportingEnabled":true})");
  EXPECT_TRUE(kavrel::client::update_events::enabled());
  // The flag belongs to the process and not to the fixture, and TearDown does not touch it, so it
  // is switched off again here.
  kavrel::client::update_events::set_enabled(false);
}

TEST_F(PrivacyCommands, AFailedSaveChangesNothing) {
  // The settings file's folder is a plain file.
  { std::ofstream(home_.path() / "blocked") << "x"; }
  // With a plain file where the folder should be, config.json can be neither created nor written,
  // whatever rights the test runs with.
  state_->settings = std::make_shared<config::SettingsManager>(home_.path() / "blocked" / "config.json");
  const auto before = state_->config_copy().privacy;
  const std::string error = rejected("privacy_update_preferences", R"({"crashReportingEnabled":false})");
  // rfind with position 0 is a prefix test; what follows the prefix depends on the system's error
  // text.
  EXPECT_EQ(error.rfind("Failed to save preferences: ", 0), 0U) << error;
  // The in-memory settings must not run ahead of the file: had the new value been kept there
  // despite the failed save, this comparison would catch it.
  EXPECT_EQ(state_->config_copy().privacy, before);
}

TEST_F(PrivacyCommands, TheCloudAudioChoiceReachesTheEngineOnlyWhenItIsSound) {
  EXPECT_EQ(rejected("privacy_set_cloud_audio", R"({"choice":"cloud"})"),
            "a cloud audio choice needs the consent copy version");
  EXPECT_EQ(rejected("privacy_set_cloud_audio", R"({"choice":"Cloud","copyVersion":3})"),
            "unknown cloud audio choice: Cloud");
  // The version must be a whole number from 0 to 4294967295. The three cases are a fraction, a
  // negative number and the first value past the upper end.
  for (const char* bad : {R"({"choice":"local","copyVersion":1.5})", R"({"choice":"local","copyVersion":-1})",
                          R"({"choice":"local","copyVersion":4294967296})"})
    EXPECT_NE(rejected("privacy_set_cloud_audio", bad).find("invalid args `copyVersion`"), std::string::npos) << bad;
  // All five bad calls were turned away on their arguments alone, before the engine was even asked
  // whether it has cloud audio.
  EXPECT_TRUE(ops_->calls().empty());

  const Value assist = engine_answer("asr.cloud_assist");
  // The real engine may come without cloud audio. The accepting half runs only when it has it; the
  // refusing half below uses a standing reply and always runs.
  if (assist.contains("cloud_audio") && assist["cloud_audio"].is_object()) {
    const auto state = resolved("privacy_set_cloud_audio", R"({"choice":"local","copyVersion":3})");
    EXPECT_TRUE(state.is_object());
    Value sent;
    // Keeps the last match, so after the second command the same loop finds the newer call and not
    // the first one.
    for (const auto& [op, args] : ops_->calls())
      if (op == "asr.set_cloud_audio") sent = args;
    EXPECT_EQ(sent.dump(), R"({"choice":"local","copy_version":3})");
    // Back to undecided, whatever version came with it.
    resolved("privacy_set_cloud_audio", R"({"choice":null,"copyVersion":5})");
    for (const auto& [op, args] : ops_->calls())
      if (op == "asr.set_cloud_audio") sent = args;
    // The version 5 from the payload is left out, because an undecided state has no consent text
    // to refer to.
    EXPECT_EQ(sent.dump(), R"({"choice":null})");
  }

  // An engine without cloud processing.
  ops_->standing("asr.cloud_assist", Value{{"route", "local"}});
  // Counted here because set_cloud_audio calls from the first half may already be in the list;
  // only calls from this index on are checked.
  const auto before = ops_->calls().size();
  EXPECT_EQ(rejected("privacy_set_cloud_audio", R"({"choice":"cloud","copyVersion":3})"),
            "cloud audio processing is not available in this engine");
  for (std::size_t i = before; i < ops_->calls().size(); ++i) EXPECT_NE(ops_->calls()[i].first, "asr.set_cloud_audio");
  EXPECT_TRUE(resolved("privacy_get_preferences")["cloudAudio"].is_null());
}

TEST_F(PrivacyCommands, RenderedMarksAndTimelinesReachTheEngine) {
  // An empty id gets the same null as a good one, but no call is made for it.
  EXPECT_EQ(call("telemetry_mark_rendered", R"({"utteranceId":""})").json, "null");
  EXPECT_TRUE(ops_->calls().empty());
  EXPECT_EQ(call("telemetry_mark_rendered", R"({"utteranceId":"u-17"})").json, "null");
  ASSERT_EQ(ops_->names(), std::vector<std::string>{"timeline.record"});
  EXPECT_EQ(ops_->calls()[0].second.dump(), R"({"kind":"render","utterance_id":"u-17"})");
  // A failed record still answers null.
  ops_->standing("timeline.record", std::unexpected(ops::OpError::engine("timeline.record: no session")));
  // The page is not told about a lost render mark. Reading the timelines is different: there the
  // engine's error text is passed on as the rejection, as checked at the end.
  EXPECT_EQ(call("telemetry_mark_rendered", R"({"utteranceId":"u-18"})").json, "null");

  const auto timelines = resolved("telemetry_get_session_timelines");
  EXPECT_EQ(nlohmann::json::parse(timelines.dump()).dump(), engine_answer("timeline.snapshot").dump());
  ops_->standing("timeline.snapshot", std::unexpected(ops::OpError::not_ready("timeline.snapshot: no engine")));
  EXPECT_EQ(rejected("telemetry_get_session_timelines", "{}"), "timeline.snapshot: no engine");
}

// ---- The developer page's cloud tools ----

TEST(DevCloudReplies, RouteAndConnectReplies) {
  // Exactly one of mode and error is set, and that decides which branch a case takes.
  struct RouteCase {
    const char* reply;
    const char* mode;   // or
    const char* error;
  };
  // The reply may be an object or an array with the fields in order. Extra keys are ignored, but
  // connect_requested must be there even though only the mode is returned.
  for (const RouteCase& c : {RouteCase{R"({"mode":"auto","connect_requested":true,"extra":1})", "auto", nullptr},
                             RouteCase{R"(["cloud_only",false])", "cloud_only", nullptr},
                             RouteCase{R"({"connect_requested":true})", nullptr, "missing field `mode`"},
                             RouteCase{R"({"mode":"auto"})", nullptr, "missing field `connect_requested`"},
                             RouteCase{"null", nullptr, "invalid type"}}) {
    auto got = dev_cloud::read_set_route_reply(Value::parse(c.reply));
    if (c.mode) {
      ASSERT_TRUE(got) << c.reply << ": " << got.error();
      EXPECT_EQ(*got, c.mode);
    } else {
      ASSERT_FALSE(got) << c.reply;
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
  }
  using S = dev_cloud::ConnectState;
  struct ConnectCase {
    const char* reply;
    std::optional<S> state;
  };
  // A state is either a bare string or an object with that one key and a null value. An empty
  // object, two keys, a value other than null, a number or an unknown name is an error.
  for (const ConnectCase& c :
       {ConnectCase{R"("requested")", S::Requested}, ConnectCase{R"({"requested":null})", S::Requested},
        ConnectCase{R"("no_backend")", S::NoBackend}, ConnectCase{R"("disabled")", S::Disabled},
        ConnectCase{R"("asleep")", std::nullopt}, ConnectCase{R"({})", std::nullopt},
        ConnectCase{R"({"requested":null,"disabled":null})", std::nullopt},
        ConnectCase{R"({"requested":1})", std::nullopt}, ConnectCase{"7", std::nullopt}}) {
    auto got = dev_cloud::read_connect_state(Value::parse(c.reply));
    EXPECT_EQ(got.has_value(), c.state.has_value()) << c.reply;
    if (got && c.state) {
      EXPECT_EQ(*got, *c.state) << c.reply;
    }
  }
  EXPECT_EQ(dev_cloud::read_connect_state(Value::parse(R"("asleep")")).error(),
            "unknown variant `asleep`, expected one of `requested`, `no_backend`, `disabled`");
}

class DevCloudCommands : public PrivacyCommands {
 protected:
  void SetUp() override {
    PrivacyCommands::SetUp();
    // The choice remembered by the override lives outside the fixture. Left over from an earlier
    // test, it would make turning the override off send an unexpected restore. Its own mutex
    // guards the value.
    std::lock_guard held(client::commands::cloud_audio_dev::choice_before().m);
    client::commands::cloud_audio_dev::choice_before().value.reset();
  }
  // Passes a command line with --debug through the normal start-up reader.
  static void debug_on() {
    const std::string_view args[] = {"kavrel-client", "--debug"};
    ASSERT_TRUE(config::debug_mode::init_from_args(args));
  }
  // Gives the arguments of one operation in the order they were sent, so front and back are the
  // first and the latest call.
  std::vector<Value> args_of(const std::string& op) const {
    std::vector<Value> out;
    for (const auto& [name, args] : ops_->calls())
      if (name == op) out.push_back(args);
    return out;
  }
};

// Declared before the tests that turn debug mode on: once on, it stays on for the process.
TEST_F(DevCloudCommands, WithoutDebugModeOnlyTheReadersWork) {
  if (config::debug_mode::enabled()) GTEST_SKIP() << "debug mode already on in this process";
  EXPECT_EQ(Value::parse(call("dev_cloud_assist_status").json), engine_answer("asr.cloud_route"));
  EXPECT_EQ(call("dev_cloud_assist_gateway_url").json, json_string(host::endpoints().asr_gateway));
  EXPECT_EQ(call("dev_cloud_audio_override_get").kind, Answer::Kind::Resolved);
  // Taken after the readers, which may ask the engine themselves. The refused commands below must
  // not add to it.
  const auto reads = ops_->calls().size();
  struct Case {
    const char* command;
    const char* args;
  };
  // The payloads are complete, so the missing debug mode is the only thing left to object to.
  for (const Case& c : {Case{"dev_cloud_assist_set_route", R"({"mode":"auto"})"}, Case{"dev_cloud_assist_reconnect", "{}"},
                        Case{"dev_cloud_assist_disconnect", "{}"}, Case{"dev_cloud_assist_reset_notice", "{}"},
                        Case{"dev_cloud_audio_override_set", R"({"forced":true})"}})
    EXPECT_EQ(rejected(c.command, c.args), "debug mode required (relaunch with --debug)") << c.command;
  EXPECT_EQ(ops_->calls().size(), reads);
  // The arguments are read before the mode is checked.
  EXPECT_NE(rejected("dev_cloud_assist_set_route", "{}").find("invalid args `mode`"), std::string::npos);
}

TEST_F(DevCloudCommands, TheEnginesOwnOverrideIsUsedAndTheChoiceLeftAlone) {
  debug_on();
  const auto on = resolved("dev_cloud_audio_override_set", R"({"forced":true})");
  EXPECT_EQ(on["via"], "override");
  EXPECT_EQ(on["forced"], true);
  const auto off = resolved("dev_cloud_audio_override_set", R"({"forced":false})");
  EXPECT_EQ(off["forced"], false);
  // One engine call for each switch: true is sent as "force" and false as "auto".
  const auto sent = args_of("asr.set_cloud_audio_override");
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].dump(), R"({"mode":"force"})");
  EXPECT_EQ(sent[1].dump(), R"({"mode":"auto"})");
  // With an override of its own, the engine needs no detour: the user's choice is neither written
  // nor remembered for later.
  EXPECT_TRUE(args_of("asr.set_cloud_audio").empty());
  std::lock_guard held(client::commands::cloud_audio_dev::choice_before().m);
  EXPECT_FALSE(client::commands::cloud_audio_dev::choice_before().value.has_value());
}

TEST_F(DevCloudCommands, WithoutItTheOverrideGoesThroughTheUsersChoiceAndIsPutBack) {
  debug_on();
  struct Case {
    const char* name;
    Value snapshot;
    std::optional<ec::OpResult> override_answer;  // when the snapshot claims the engine's own override
    const char* restored;
    bool reports_choice;  // the report follows the remembered choice, not the snapshot's own "forced"
  };
  // The "forced" key in the snapshot tells whether the engine claims its own override. The first
  // two cases lack it, so the choice is used at once. The third has it, but the operation is
  // refused as unknown, and the command falls back to the choice.
  const Case cases[] = {
      {"no override, local choice", Value{{"available", true}, {"choice", "local"}, {"incapable_reason", ""}},
       std::nullopt, R"({"choice":"local","copy_version":3})", true},
      {"no override, undecided", Value{{"choice", "undecided"}}, std::nullopt, R"({"choice":null})", true},
      {"override refused as unknown", Value{{"forced", false}, {"choice", "local"}},
       ec::OpResult(std::unexpected(ops::OpError::unknown_op("asr.set_cloud_audio_override"))),
       R"({"choice":"local","copy_version":3})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a new recorder and an empty remembered choice. Otherwise the standing
    // replies and recorded calls of the case before would still count.
    SetUp();
    // This snapshot is fixed and does not change when the choice is written. A report of
    // forced=true can therefore come only from the remembered choice; in the third case the
    // snapshot's own false is reported instead.
    ops_->standing("asr.cloud_assist", Value{{"cloud_audio", c.snapshot}});
    ops_->standing("asr.set_cloud_audio", Value{{"ok", true}});
    if (c.override_answer) ops_->standing("asr.set_cloud_audio_override", *c.override_answer);
    // Turning it off with nothing remembered sends nothing.
    auto status = resolved("dev_cloud_audio_override_set", R"({"forced":false})");
    EXPECT_EQ(status["forced"], false);
    EXPECT_TRUE(args_of("asr.set_cloud_audio").empty());
    status = resolved("dev_cloud_audio_override_set", R"({"forced":true})");
    EXPECT_EQ(status["forced"], c.reports_choice);
    EXPECT_EQ(status["via"], c.reports_choice ? "choice" : "override");
    // Null in all cases: the first snapshot has an empty reason, the others have none.
    EXPECT_TRUE(status["incapableReason"].is_null());
    resolved("dev_cloud_audio_override_set", R"({"forced":true})");  // a second time: nothing sent
    status = resolved("dev_cloud_audio_override_set", R"({"forced":false})");
    EXPECT_EQ(status["forced"], false);
    const auto sent = args_of("asr.set_cloud_audio");
    // Four commands lead to two calls. The first false has nothing to restore, the first true
    // sends "cloud", the second true finds a choice already remembered, and the last false puts
    // the old choice back.
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].dump(), R"({"choice":"cloud","copy_version":3})");
    EXPECT_EQ(sent[1].dump(), c.restored);
    TearDown();
  }
}

TEST_F(DevCloudCommands, EngineFailuresAndAnEngineWithoutCloudAudio) {
  debug_on();
  ops_->standing("asr.cloud_assist", Value{{"cloud_audio", Value{{"choice", "local"}}}});
  // The write fails after the old choice was read. It must not stay remembered, or a later
  // switch-off would restore something that was never changed.
  ops_->standing("asr.set_cloud_audio", std::unexpected(ops::OpError::engine("asr.set_cloud_audio: busy")));
  EXPECT_EQ(rejected("dev_cloud_audio_override_set", R"({"forced":true})"), "asr.set_cloud_audio: busy");
  {
    // The inner block releases the mutex before the next command runs, which works with the same
    // remembered choice.
    std::lock_guard held(client::commands::cloud_audio_dev::choice_before().m);
    EXPECT_FALSE(client::commands::cloud_audio_dev::choice_before().value.has_value());
  }
  // A null record counts as no cloud audio: setting is rejected, while reading simply answers
  // null.
  ops_->standing("asr.cloud_assist", Value{{"cloud_audio", nullptr}});
  EXPECT_EQ(rejected("dev_cloud_audio_override_set", R"({"forced":true})"),
            "cloud audio processing is not available in this engine");
  EXPECT_EQ(call("dev_cloud_audio_override_get").json, "null");

  // The three connect states map to three answers: disabled is a rejection with advice, requested
  // is true, and no_backend is false.
  ops_->standing("asr.cloud_connect", Value("disabled"));
  EXPECT_EQ(rejected("dev_cloud_assist_reconnect", "{}"), "cloud assist is off; enable it in Settings first");
  ops_->standing("asr.cloud_connect", Value{{"requested", nullptr}});
  EXPECT_EQ(call("dev_cloud_assist_reconnect").json, "true");
  ops_->standing("asr.cloud_connect", Value("no_backend"));
  EXPECT_EQ(call("dev_cloud_assist_reconnect").json, "false");
  // A reply of the wrong shape is reported with the operation's name in front, so the message
  // shows which call went wrong.
  ops_->standing("asr.set_cloud_route", Value{{"mode", "cloud_only"}});
  EXPECT_EQ(rejected("dev_cloud_assist_set_route", R"({"mode":"cloud_only"})"),
            "asr.set_cloud_route: unexpected reply: missing field `connect_requested`");
  // For the status a null reply is acceptable and is passed on, unlike the string sent for the
  // disconnect below.
  ops_->standing("asr.cloud_route", Value());
  EXPECT_EQ(call("dev_cloud_assist_status").json, "null");
  ops_->standing("asr.cloud_disconnect", Value("yes"));
  EXPECT_NE(rejected("dev_cloud_assist_disconnect", "{}").find("asr.cloud_disconnect: unexpected reply: "),
            std::string::npos);
}

TEST_F(DevCloudCommands, TheRouteToolsReachTheRealEngine) {
  debug_on();
  // Uses call() and not resolved(), since the real engine may refuse the route. What is certain is
  // that the request was sent, and at(0) fails the test if it was not.
  const Answer route = call("dev_cloud_assist_set_route", R"({"mode":"auto"})");
  EXPECT_EQ(args_of("asr.set_cloud_route").at(0).dump(), R"({"mode":"auto"})");
  if (route.kind == Answer::Kind::Resolved) {
    EXPECT_EQ(route.json, R"("auto")");
  }
  for (const char* command : {"dev_cloud_assist_disconnect", "dev_cloud_assist_reset_notice", "dev_cloud_assist_reconnect"}) {
    const Answer a = call(command);
    // Whatever the engine answers, it is a boolean, null or the engine's own text, never a reading fault.
    EXPECT_EQ(a.json.find("unexpected reply"), std::string::npos) << command << " " << a.json;
  }
}

// ---- The speech-model preference ----

TEST(SpeechModelReply, ThePagesForm) {
  namespace am = client::asr_model;
  EXPECT_EQ(asr_model::state_reply(std::nullopt), "null");
  // A default state still gives the full record: preference "auto", no active model, all flags
  // false and a null reason. Only a missing state altogether becomes a bare null.
  am::ModelState bare;
  EXPECT_EQ(asr_model::state_reply(bare),
            R"({"preference":"auto","active":null,"large":{"localReady":false,"encoderReady":false,)"
            R"("cloudAvailable":false,"reason":null}})");
  // Initialised by position: preference, model, placement, local, encoder, cloud, reason. A
  // missing placement is written as null inside the active record and does not hide the model.
  am::ModelState full{am::Preference::Large, "qwen3-asr-1.7b", std::nullopt, true, true, false, "vram_free"};
  EXPECT_EQ(asr_model::state_reply(full),
            R"({"preference":"large","active":{"model":"qwen3-asr-1.7b","placement":null},"large":{"localReady":true,)"
            R"("encoderReady":true,"cloudAvailable":false,"reason":"vram_free"}})");
}

class SpeechModelCommands : public DevCloudCommands {
 protected:
  void TearDown() override {
    // This flag is kept for the process once an engine has refused the operation as unknown. If it
    // stayed set, later tests would get null without the engine being asked.
    client::asr_model::ENGINE_LACKS_OP.store(false);
    DevCloudCommands::TearDown();
  }
};

// Declared before the tests that turn debug mode on.
TEST_F(SpeechModelCommands, AnUnknownPreferenceAndDebugModeAreCheckedBeforeTheEngine) {
  // Comes back whether or not debug mode is on, which shows that the name is checked before the
  // mode.
  EXPECT_EQ(rejected("asr_model_set", R"({"preference":"Large"})"), "unknown speech model preference: Large");
  EXPECT_NE(rejected("asr_model_set", R"({"preference":7})").find("invalid args `preference`"), std::string::npos);
  // Another test may have turned debug mode on already, and then a valid preference would go
  // through to the engine.
  if (!config::debug_mode::enabled()) {
    EXPECT_EQ(rejected("asr_model_set", R"({"preference":"base"})"), "debug mode required (relaunch with --debug)");
  }
  EXPECT_TRUE(ops_->calls().empty());
}

TEST_F(SpeechModelCommands, TheRealEnginesStateAndAStoredPreference) {
  const Value engine_state = engine_answer("asr.model");
  EXPECT_EQ(call("asr_model_get").json, asr_model::state_reply(client::asr_model::asr_model_state(engine_state)));
  debug_on();
  struct Case {
    const char* preference;
    std::optional<config::AsrModelPreference> stored;
  };
  // "auto" is stored as no preference at all, not as a third value, so it also clears the "large"
  // saved in the round before.
  for (const Case& c : {Case{"base", config::AsrModelPreference::Base}, Case{"large", config::AsrModelPreference::Large},
                        Case{"auto", std::nullopt}}) {
    const Answer a = call("asr_model_set", std::string(R"({"preference":")") + c.preference + "\"}");
    ASSERT_EQ(a.kind, Answer::Kind::Resolved) << c.preference << ": " << a.json;
    EXPECT_EQ(Value::parse(a.json)["preference"], c.preference);
    EXPECT_EQ(stored().privacy.asr_model_preference, c.stored) << c.preference;
    // Even "auto" is sent to the engine by name; only the settings file treats it as absent.
    EXPECT_EQ(args_of("asr.set_model").back().dump(), std::string(R"({"preference":")") + c.preference + "\"}");
  }
}

TEST_F(SpeechModelCommands, AnEngineWithoutTheOperationsHidesTheChoice) {
  debug_on();
  ops_->standing("asr.model", std::unexpected(ops::OpError::unknown_op("asr.model")));
  EXPECT_EQ(call("asr_model_get").json, "null");
  // The first get has met the unknown operation by now. The second get and the set must answer
  // from what was remembered, so the count stays where it is.
  const auto asked = ops_->calls().size();
  EXPECT_EQ(call("asr_model_get").json, "null");
  EXPECT_EQ(rejected("asr_model_set", R"({"preference":"base"})"), "speech model selection is not available in this engine");
  EXPECT_EQ(ops_->calls().size(), asked);
  // The refusal comes before anything is saved, so no preference is left behind that this engine
  // cannot honour.
  EXPECT_FALSE(stored().privacy.asr_model_preference.has_value());
}

TEST_F(SpeechModelCommands, AReplyThatIsNoStateIsReadAgain) {
  debug_on();
  ops_->standing("asr.model", Value{{"preference", "base"}});
  // A bare true is a success but not a model state, so the command has to ask asr.model again to
  // have something to answer with.
  ops_->standing("asr.set_model", Value(true));
  // "large" was requested, but the answer shows "base", because it is taken from the second read
  // and not from the request.
  EXPECT_EQ(Value::parse(call("asr_model_set", R"({"preference":"large"})").json)["preference"], "base");
  // The state is read before the change as well, hence asr.model on both sides of the set.
  EXPECT_EQ(ops_->names(), (std::vector<std::string>{"asr.model", "asr.set_model", "asr.model"}));
  ops_->standing("asr.set_model", std::unexpected(ops::OpError::engine("asr.set_model: busy")));
  EXPECT_EQ(rejected("asr_model_set", R"({"preference":"base"})"), "asr.set_model: busy");
  // Still the value from the successful call above: a preference that the engine refused does not
  // overwrite the stored one.
  EXPECT_EQ(stored().privacy.asr_model_preference, config::AsrModelPreference::Large);
}

// ---- Session diagnostics ----

TEST(SessionDiagnosticsCounters, RecordsKeepTheirKeyListsAndNeedAllThree) {
  // No reply at all is not an error here: it gives complete records filled with zeros and false.
  const auto zeros = feedback::engine_counters(Value());
  ASSERT_TRUE(zeros);
  EXPECT_EQ((*zeros)["capture"].size(), 17U);
  EXPECT_EQ((*zeros)["asr_drops"]["postprocess_rejected_desktop"], 0);
  EXPECT_EQ((*zeros)["lang_mismatch"]["mismatch_prompt_shown"], false);
  // Once there is an object, all three records must be in it. The two empty ones are not what is
  // complained about; the absent one is named.
  const auto missing = feedback::engine_counters(Value::parse(R"({"lang_mismatch":{},"asr_drops":{}})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `capture`");
}

TEST_F(PrivacyCommands, SessionDiagnosticsFromTheRealEngine) {
  const auto doc = resolved("get_session_diagnostics");
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"os_name", "os_version", "arch", "asr", "voice_out", "lang_mismatch", "ocr",
                                            "run_id", "capture", "asr_drops", "gamebar"}));
  EXPECT_EQ(doc["os_name"], "linux");
  EXPECT_TRUE(doc["ocr"].is_null());  // no screen-OCR run in this process
  const Value engine = engine_answer("session.diagnostics");
  const auto counters = feedback::engine_counters(engine);
  ASSERT_TRUE(counters) << counters.error();
  EXPECT_EQ(Value::parse(doc["capture"].dump()), (*counters)["capture"]);
  // When the engine's reply has no asr record, null is expected in its place.
  EXPECT_EQ(Value::parse(doc["asr"].dump()), engine.value("asr", Value()));
  EXPECT_EQ(Value::parse(doc["voice_out"].dump()), engine_answer("voice.diagnostics"));
  EXPECT_EQ(doc["gamebar"].size(), 8U);

  // An engine reply of the wrong shape is logged and gives zero counters; the document still comes.
  ops_->standing("session.diagnostics", Value{{"asr", Value{{"asr_calls", 3}}}, {"lang_mismatch", Value::object()}});
  ops_->standing("voice.diagnostics", std::unexpected(ops::OpError::engine("voice.diagnostics: no voice")));
  // The standing reply lacks capture and asr_drops, so it is dropped as a whole: even its asr
  // record with three calls is shown as null. The failed voice query likewise only blanks its own
  // field.
  const auto degraded = resolved("get_session_diagnostics");
  EXPECT_TRUE(degraded["asr"].is_null());
  EXPECT_EQ(degraded["capture"]["speech_s_desktop"], 0);
  EXPECT_TRUE(degraded["voice_out"].is_null());
}

}  // namespace
}  // namespace kavrel::commands::privacy_settings
