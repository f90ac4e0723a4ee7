// The voice-out commands through the command handler, over a scripted engine
// that records every call: in engine voice output each command forwards to
// its "voice." operation; in host voice output they work on a controller of
// the test's own (its preferences in a temporary folder, its events
// recorded), ask the engine only for synthesis, status and learning, and start
// the set-up; the session hooks in both modes; and the cable's two commands
// through the real engine library into a private sound server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/dispatch/handler.h"
#include "client/commands/translation/tts_commands.h"
#include "client/engine_binding/sdk.h"
#include "client/engine_client/engine_client.h"
#include "client/engine_client/engine_ops.h"
#include "client/engine_client/op_errors.h"
#include "client/voice_out/mod.h"
#include "client/voice_out/setup.h"
#include "client/voice_out/status.h"
#include "core/runtime/runtime.h"
#include "platform/audio/virtual_cable.h"
#include "tests/client/commands/probe.h"
#include "tests/client/engine_client/fakes.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace kavrel::commands::tts_commands_test {

namespace ec = client::engine_client;
namespace vo = client::voice_out;
using json::Value;
using namespace std::chrono_literals;

// Records every call; answers a scripted result, else {}.
class RecordingOps : public ec::EngineOps {
 public:
  // The call is recorded before it is answered, so an operation scripted to fail still shows up in
  // the record. The scripted result is copied out under the lock, which leaves the wake-up and the
  // return free of it.
  boost::asio::awaitable<ec::OpResult> call(std::string op, Value args) override {
    std::optional<ec::OpResult> scripted;
    {
      std::lock_guard held(m_);
      calls_.emplace_back(op, args);
      if (auto found = scripted_.find(op); found != scripted_.end()) scripted = found->second;
    }
    cv_.notify_all();
    if (scripted) co_return std::move(*scripted);
    co_return Value::object();
  }
  // A later script for the same operation replaces the earlier one, which lets a test turn a
  // success into a failure halfway. A reply is not used up: it answers each later call until it is
  // replaced.
  void script(const std::string& op, ec::OpResult reply) {
    std::lock_guard held(m_);
    scripted_.insert_or_assign(op, std::move(reply));
  }
  // Hands out a copy, so a test can compare the list while runtime threads go on recording.
  std::vector<std::pair<std::string, Value>> calls() const {
    std::lock_guard held(m_);
    return calls_;
  }
  // Takes no lock itself because calls() does, and locking this non-recursive mutex twice on one
  // thread would be undefined behaviour.
  std::vector<Value> args_of(std::string_view op) const {
    std::vector<Value> out;
    for (const auto& [name, args] : calls())
      if (name == op) out.push_back(args);
    return out;
  }
  // Forgets the calls but keeps the scripted replies.
  void clear() {
    std::lock_guard held(m_);
    calls_.clear();
  }
  // Looks through the whole record, so a call that came before the wait began counts too. Gives
  // false after 20 seconds, which turns a call that never comes into a failed check instead of a
  // hang.
  bool wait_for(std::string_view op) {
    std::unique_lock held(m_);
    return cv_.wait_for(held, 20s, [&] {
      return std::ranges::any_of(calls_, [&](const auto& c) { return c.first == op; });
    });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Value>> calls_;
  std::map<std::string, ec::OpResult> scripted_;
};

// Fixture for the commands over the recorder. SetUp installs the engine context, a test then picks
// the voice output mode with use_controller, and the helpers below drive commands through the
// handler.
class TtsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = kavrel::testing::TempDir::create("kavrel-tts-cmd-");
    ASSERT_TRUE(made) << made.error();
    dir_.emplace(std::move(*made));
    runtime::RuntimeOptions ro;
    ro.name = "tts-cmd";
    ro.worker_threads = 2;
    // The raw pointer that release() gives up passes straight to the shared_ptr, which is its
    // owner from here on.
    runtime_ = std::shared_ptr<runtime::Runtime>(runtime::Runtime::create(std::move(ro)).value().release());
    state_ = std::make_shared<client::AppState>();
    state_->runtime = runtime_;
    engine::EngineCommandContext ctx;
    ctx.state = state_;
    // The recorder takes the engine's place in the context, so whatever a command asks of the
    // context's engine ends up in ops_.
    ctx.engine = ops_;
    engine::install_engine_commands(std::move(ctx));
  }
  void TearDown() override {
    // A set-up a command started ends before the controller and the runtime go.
    if (controller_) {
      // The wait is bounded, and the check after it reports a set-up that is still running, so a
      // stuck run fails its test instead of blocking the whole suite.
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (controller_->setup()->running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
      EXPECT_FALSE(controller_->setup()->running());
    }
    // The installed controller and the engine commands outlive a single fixture, so both are taken
    // back here or the next test would start with this one's. One test has already uninstalled the
    // commands itself when it gets here.
    tts::install_voice_out(nullptr);
    engine::uninstall_engine_commands();
  }

  // A controller of the test's own, its events recorded; `host` none leaves it uninitialised.
  void use_controller(std::optional<bool> host, bool with_engine = true) {
    // Each call makes a fresh controller and puts it in the place of the previous one. True gives
    // host voice output and false engine voice output. TearDown waits for the latest controller's
    // set-up, so a test that switches controllers must not leave a run going on an earlier one.
    controller_ = std::make_shared<vo::VoiceOut>();
    // Attached before init, so that an event raised during init would be recorded as well.
    controller_->attach(
        [this](std::string_view name, std::string_view payload) {
          // Events may arrive on another thread than the test's, hence a lock that events()
          // shares.
          std::lock_guard held(events_m_);
          events_.emplace_back(name, Value::parse(payload));
        },
        std::nullopt);
    // The engine given here is separate from the one in the command context: without it the
    // controller has none, although the context still holds the recorder.
    if (host) controller_->init(*host, with_engine ? ops_ : nullptr, runtime_, dir_->path());
    tts::install_voice_out(controller_);
  }
  std::vector<std::pair<std::string, Value>> events() {
    std::lock_guard held(events_m_);
    return events_;
  }
  std::vector<Value> events_named(std::string_view name) {
    std::vector<Value> out;
    for (const auto& [n, p] : events())
      if (n == name) out.push_back(p);
    return out;
  }

  // Fails the test unless the command was answered exactly once, then hands on the answer whether
  // it resolved or was rejected.
  Answer call(const std::string& command, const std::string& payload = "{}") {
    auto called = testing::call_once(handler_, command, payload);
    EXPECT_TRUE(called.once) << command;
    return called.answer;
  }
  // A rejection gives the text "<rejected>" and not null, because null is the proper reply of many
  // of these commands and a failure would otherwise pass the caller's comparison.
  Value reply_of(const std::string& command, const std::string& payload = "{}") {
    const Answer a = call(command, payload);
    EXPECT_EQ(a.kind, Answer::Kind::Resolved) << command << " " << payload << " -> " << a.json;
    return a.kind == Answer::Kind::Resolved ? Value::parse(a.json) : Value("<rejected>");
  }
  // A rejection carries its message as a JSON string, so it is parsed to get rid of the quotes and
  // escapes. A command that resolved gives an empty string besides the failed check.
  std::string error_of(const std::string& command, const std::string& payload = "{}") {
    const Answer a = call(command, payload);
    EXPECT_EQ(a.kind, Answer::Kind::Rejected) << command << " " << payload << " -> " << a.json;
    return a.kind == Answer::Kind::Rejected ? Value::parse(a.json).get<std::string>() : std::string();
  }

  // Declared first and so destroyed last: the folder with the preferences outlasts the fixture's
  // hold on the controller and the runtime.
  std::optional<kavrel::testing::TempDir> dir_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<client::AppState> state_;
  std::shared_ptr<RecordingOps> ops_ = std::make_shared<RecordingOps>();
  std::shared_ptr<vo::VoiceOut> controller_;
  std::mutex events_m_;
  std::vector<std::pair<std::string, Value>> events_;
  Handler handler_{Services{.runtime = nullptr, .tray = nullptr, .sync_resources_on_startup = nullptr}};
};

// Runs one table twice, since a controller that was never initialised must behave like one
// initialised for engine voice output.
TEST_F(TtsCommands, EngineVoiceOutForwardsEveryCommandToItsVoiceOperation) {
  struct Row {
    const char* command;
    const char* payload;
    const char* op;
    Value args;
  };
  // The last column is the complete argument object. An optional device that was left out is sent
  // as an explicit null: {"enabled":true} for the monitor becomes {"enabled":true,"device":null}.
  const std::vector<Row> rows{
      {"voice_out_set_enabled", R"({"enabled":true})", "voice.set_enabled", {{"enabled", true}}},
      {"voice_out_set_device", R"({"device":""})", "voice.set_device", {{"device", ""}}},  // as it came
      {"voice_out_set_device", "{}", "voice.set_device", {{"device", nullptr}}},
      {"voice_out_speak_test", R"({"text":"hello","lang":"en-US"})", "voice.speak_test",
       {{"text", "hello"}, {"lang", "en-US"}}},
      {"voice_out_flush", "{}", "voice.flush", Value::object()},
      {"voice_out_set_monitor", R"({"enabled":true})", "voice.set_monitor", {{"enabled", true}, {"device", nullptr}}},
      {"voice_out_set_passthrough", R"({"enabled":false})", "voice.set_passthrough", {{"enabled", false}}},
      // Not checked here: the engine decides what it can speak.
      {"voice_out_set_output_language", R"({"language":"tlh"})", "voice.set_output_language", {{"language", "tlh"}}},
      {"voice_out_set_voice", R"({"voice":"serena"})", "voice.set_voice", {{"voice", "serena"}}},
      {"voice_out_set_use_my_voice", R"({"enabled":true})", "voice.set_use_my_voice", {{"enabled", true}}},
      {"voice_out_clear_my_voice", "{}", "voice.clear_my_voice", Value::object()},
      {"voice_out_retry_setup", "{}", "voice.retry_setup", Value::object()},
  };
  for (const std::optional<bool> host : {std::optional<bool>{}, std::optional<bool>{false}}) {
    use_controller(host);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.command) + " " + row.payload);
      // The recorder is shared by the rows, so it is emptied before each one. The comparison with
      // a one-element list then also proves that the command made no second call.
      ops_->clear();
      // A reply with content, so that the null the command answers shows the content was dropped
      // and not merely absent.
      ops_->script(row.op, Value{{"ignored", true}});
      EXPECT_EQ(reply_of(row.command, row.payload), nullptr);  // the reply is dropped
      EXPECT_EQ(ops_->calls(), (std::vector<std::pair<std::string, Value>>{{row.op, row.args}}));
    }
  }
  // The engine's error is the command's.
  ops_->script("voice.set_voice", std::unexpected(ops::OpError::not_ready("voice out is starting")));
  EXPECT_EQ(error_of("voice_out_set_voice", R"({"voice":"x"})"),
            ops::to_cmd_error(ops::OpError::not_ready("voice out is starting")));
}

// Unlike the forwarding commands, these hand the engine's document back unchanged. Three of them
// are tried in engine voice output, and the three about the cable and readiness in both modes.
TEST_F(TtsCommands, StatusQueriesReplyWhatTheEngineSaidAndTheCableAlwaysAsksTheEngine) {
  const Value driver{{"installed", true}, {"verdict", {{"verdict", "installable"}}}};
  ops_->script("voice.driver_status", driver);
  ops_->script("voice.install_driver", Value{{"outcome", "already_installed"}});
  ops_->script("voice.readiness", Value{{"verdict", "ready"}});
  ops_->script("voice.status", Value{{"enabled", false}});
  ops_->script("voice.output_devices", Value::array({"Kavrel Virtual Audio Cable"}));
  ops_->script("voice.setup_status", Value{{"phase", "idle"}});
  use_controller(false);
  EXPECT_EQ(reply_of("voice_out_status"), (Value{{"enabled", false}}));
  EXPECT_EQ(reply_of("voice_out_output_devices"), Value::array({"Kavrel Virtual Audio Cable"}));
  EXPECT_EQ(reply_of("voice_out_setup_status"), (Value{{"phase", "idle"}}));
  for (const bool host : {false, true}) {
    use_controller(host);
    EXPECT_EQ(reply_of("voice_out_driver_status"), driver);
    EXPECT_EQ(reply_of("voice_out_install_driver"), (Value{{"outcome", "already_installed"}}));
    EXPECT_EQ(reply_of("voice_out_readiness"), (Value{{"verdict", "ready"}}));
  }
  // The loop ended on the host controller, so this failure is passed on in host voice output.
  ops_->script("voice.install_driver", std::unexpected(ops::OpError::engine("no sound server")));
  EXPECT_EQ(error_of("voice_out_install_driver"), ops::to_cmd_error(ops::OpError::engine("no sound server")));
}

// Covers a value of the wrong type and required keys that are missing. The message must name both
// the key and the command, so that a caller can tell which argument of which call was refused.
TEST_F(TtsCommands, BadArgumentsFailBeforeAnythingIsDone) {
  use_controller(true);
  // Starts from an empty record, so the check after the loop speaks for these commands alone.
  ops_->clear();
  for (const auto& [command, payload, key] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"voice_out_set_enabled", R"({"enabled":"yes"})", "enabled"},
                                                                      {"voice_out_set_voice", "{}", "voice"},
                                                                      {"voice_out_speak_test", R"({"text":"hi"})", "lang"},
                                                                      {"voice_out_set_monitor", R"({"device":"X"})", "enabled"}}) {
    SCOPED_TRACE(command);
    const std::string error = error_of(command, payload);
    EXPECT_NE(error.find(key), std::string::npos) << error;
    EXPECT_NE(error.find(command), std::string::npos) << error;
  }
  EXPECT_TRUE(ops_->calls().empty());
  // Without the application state nothing can run either.
  engine::uninstall_engine_commands();
  EXPECT_FALSE(error_of("voice_out_flush").empty());
}

// Follows the preview numbers through a refusal by the switch, a phrase not queued, an engine
// error and a success.
TEST_F(TtsCommands, HostSpeakTestNumbersItsPhrasesAndStopsWaitingForOnesTheEngineDidNotQueue) {
  use_controller(true);
  // Refused by the switch before a number is taken, which is why the first phrase sent below is
  // still "preview-1".
  EXPECT_EQ(error_of("voice_out_speak_test", R"({"text":"hi","lang":"en"})"), "voice-out is disabled");
  EXPECT_TRUE(ops_->args_of("tts.synthesize").empty());

  // Set directly and not through voice_out_set_enabled, which would also start the set-up.
  controller_->shared()->enabled.store(true);
  // Not being queued is no error: the command resolves, and the stopped event tells listeners that
  // no audio will follow.
  ops_->script("tts.synthesize", Value{{"queued", false}});
  EXPECT_EQ(reply_of("voice_out_speak_test", R"({"text":"Guten Tag","lang":"de-AT"})"), nullptr);
  EXPECT_EQ(events_named("voice-out-stopped"), std::vector<Value>{Value::object()});
  ops_->script("tts.synthesize", std::unexpected(ops::OpError::engine("queue full")));
  EXPECT_EQ(error_of("voice_out_speak_test", R"({"text":"again","lang":"en"})"),
            ops::to_cmd_error(ops::OpError::engine("queue full")));
  {
    // The failed phrase stays noted: its audio, should any come, is still a preview.
    std::lock_guard held(controller_->shared()->previews.lock);
    EXPECT_TRUE(controller_->shared()->previews.value.contains("preview-2"));
  }
  ops_->script("tts.synthesize", Value{{"queued", true}});
  EXPECT_EQ(reply_of("voice_out_speak_test", R"({"text":"third","lang":"en"})"), nullptr);
  // Still the one event from the unqueued phrase: the engine error was reported by rejecting the
  // command, and the queued phrase has not stopped.
  EXPECT_EQ(events_named("voice-out-stopped").size(), 1U);

  const auto sent = ops_->args_of("tts.synthesize");
  ASSERT_EQ(sent.size(), 3U);
  // The first phrase that passed the switch is 1, also when a later one failed.
  EXPECT_EQ(sent[0]["id"], "preview-1");
  EXPECT_EQ(sent[1]["id"], "preview-2");
  EXPECT_EQ(sent[2]["id"], "preview-3");
  // The region is cut off before synthesis, so "de-AT" is sent as "de".
  EXPECT_EQ(sent[0]["lang"], "de");
  EXPECT_EQ(sent[0]["text"], "Guten Tag");
  EXPECT_EQ(sent[0]["priority"], "preview");
  // The speed is the float nearest to 1.3 widened to double, so its exact decimal form is
  // compared; a double 1.3 would print as 1.3 and fail.
  EXPECT_EQ(sent[0]["speed"].dump(), "1.2999999523162842");
  EXPECT_EQ(sent[0]["voice"], vo::voice_ref(std::nullopt));
}

TEST_F(TtsCommands, HostCommandsKeepThePreferencesAndTellTheEngine) {
  use_controller(true);
  EXPECT_EQ(reply_of("voice_out_set_device", R"({"device":"Headset"})"), nullptr);
  EXPECT_EQ(controller_->prefs().device, "Headset");
  EXPECT_EQ(reply_of("voice_out_set_device", R"({"device":""})"), nullptr);  // empty clears the choice
  EXPECT_EQ(controller_->prefs().device, std::nullopt);

  // Blanks are trimmed and the region dropped, so " ja-JP " is kept as "ja".
  EXPECT_EQ(reply_of("voice_out_set_output_language", R"({"language":" ja-JP "})"), nullptr);
  EXPECT_EQ(controller_->prefs().output_language, "ja");
  // An unknown language is refused here, where engine voice output passes the same code on. The
  // message quotes the trimmed code, and the earlier choice stays.
  EXPECT_EQ(error_of("voice_out_set_output_language", R"({"language":" tlh "})"), "voice output cannot speak 'tlh'");
  EXPECT_EQ(controller_->prefs().output_language, "ja");
  EXPECT_EQ(reply_of("voice_out_set_output_language", R"({"language":""})"), nullptr);
  EXPECT_EQ(controller_->prefs().output_language, std::nullopt);

  // Clears what the commands above may have sent, so that the speak_session found below comes from
  // the change of voice.
  ops_->clear();
  EXPECT_EQ(reply_of("voice_out_set_voice", R"({"voice":"my-own-voice"})"), nullptr);
  EXPECT_EQ(controller_->prefs().voice, "my-own-voice");
  EXPECT_FALSE(ops_->args_of("tts.speak_session").empty()) << "the engine hears of the new voice";
  EXPECT_TRUE(ops_->args_of("voice.set_voice").empty());

  EXPECT_EQ(reply_of("voice_out_set_passthrough", R"({"enabled":true})"), nullptr);
  EXPECT_TRUE(controller_->prefs().passthrough);
  EXPECT_EQ(reply_of("voice_out_set_monitor", R"({"enabled":true,"device":""})"), nullptr);
  EXPECT_TRUE(controller_->prefs().monitor);

  // The status document is built here, also when the engine's status fails.
  ops_->script("tts.status", std::unexpected(ops::OpError::engine("busy")));
  EXPECT_TRUE(reply_of("voice_out_status").is_object());
  // In host voice output the status comes from the controller, so the engine's own voice.status is
  // not asked.
  EXPECT_TRUE(ops_->args_of("voice.status").empty());
}

TEST_F(TtsCommands, HostLearnedVoiceCommandsResetTheLearningViewOnlyWhenTheyShould) {
  use_controller(true);
  EXPECT_EQ(reply_of("voice_out_set_use_my_voice", R"({"enabled":true})"), nullptr);
  // Learning follows the switch (off here); the controller's push that follows may tell it again.
  ASSERT_FALSE(ops_->args_of("tts.learning").empty());
  // Using the learned voice is on but voice output is off, and the engine is told false: the
  // preference alone does not start learning.
  EXPECT_EQ(ops_->args_of("tts.learning").front(), (Value{{"enabled", false}}));
  EXPECT_TRUE(controller_->prefs().use_my_voice);
  EXPECT_TRUE(events_named("voice-out-learning").empty());

  EXPECT_EQ(reply_of("voice_out_set_use_my_voice", R"({"enabled":false})"), nullptr);
  EXPECT_FALSE(controller_->prefs().use_my_voice);
  const std::vector<Value> reset{Value{{"ready", false}, {"progress", 0.0}, {"active", false}}};
  // Switching on raised no event, so this reset is the first one in the record, and it includes
  // the active field.
  EXPECT_EQ(events_named("voice-out-learning"), reset);

  // If the engine cannot forget the voice, the view must stay as it is: the count remains 1 and
  // the command is rejected.
  ops_->script("tts.forget_learned", std::unexpected(ops::OpError::engine("locked")));
  EXPECT_FALSE(error_of("voice_out_clear_my_voice").empty());
  EXPECT_EQ(events_named("voice-out-learning").size(), 1U);
  ops_->script("tts.forget_learned", Value(true));
  EXPECT_EQ(reply_of("voice_out_clear_my_voice"), nullptr);
  // Clearing resets ready and progress but leaves active out, since forgetting what was learned
  // does not switch learning off. The comparison is exact, so an extra field would fail it.
  EXPECT_EQ(events_named("voice-out-learning").back(), (Value{{"ready", false}, {"progress", 0.0}}));
}

TEST_F(TtsCommands, HostWithoutAnEngineRefusesWhatNeedsItAndSwallowsTheRest) {
  use_controller(true, /*with_engine=*/false);
  // With the switch off the test phrase would be refused as disabled, and the check for a missing
  // engine would not be reached.
  controller_->shared()->enabled.store(true);
  EXPECT_NE(error_of("voice_out_speak_test", R"({"text":"hi","lang":"en"})").find("no engine"), std::string::npos);
  EXPECT_NE(error_of("voice_out_clear_my_voice").find("no engine"), std::string::npos);
  EXPECT_TRUE(reply_of("voice_out_status").is_object());
  // The preference is changed even though there is no engine to tell, so the command resolves.
  EXPECT_EQ(reply_of("voice_out_set_use_my_voice", R"({"enabled":true})"), nullptr);
  // No set-up context: nothing starts.
  EXPECT_EQ(reply_of("voice_out_retry_setup"), nullptr);
  EXPECT_FALSE(controller_->setup()->attempted());
  EXPECT_EQ(reply_of("voice_out_setup_status")["phase"], "idle");
  // The recorder is still the context's engine, so an empty record shows that host commands do not
  // fall back on it when the controller has none.
  EXPECT_TRUE(ops_->calls().empty());
}

TEST_F(TtsCommands, HostSwitchingOnSavesItAndRunsTheSetUpWhichTheStatusCommandReports) {
  // Scripted before the command, because the set-up asks for the cable on its own as soon as it is
  // switched on.
  ops_->script("voice.driver_status", Value{{"installed", true}});
  use_controller(true);
  kavrel::testing::CapturedLog log(log::Level::info);
  EXPECT_EQ(reply_of("voice_out_set_enabled", R"({"enabled":true})"), nullptr);
  EXPECT_TRUE(controller_->prefs().enabled);
  EXPECT_TRUE(log.contains("[TTS] voice output enabled=true"));
  // The command answers without waiting for the set-up, so the test first waits for the run's call
  // and then for its end.
  ASSERT_TRUE(ops_->wait_for("voice.driver_status")) << "switching on starts the set-up";
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (controller_->setup()->running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  const Value status = reply_of("voice_out_setup_status");
  EXPECT_EQ(status, vo::status_doc(controller_->setup()->snapshot()));
  EXPECT_EQ(status["phase"], "ready");
  ASSERT_FALSE(events_named("voice-out-setup").empty());
  // The last event and the status command must give the same document, so a listener and a caller
  // who asks see the same state.
  EXPECT_EQ(events_named("voice-out-setup").back(), status);

  // A retry runs again, from the command.
  const auto seq = status["seq"].get<std::uint64_t>();
  EXPECT_EQ(reply_of("voice_out_retry_setup"), nullptr);
  const auto again_until = std::chrono::steady_clock::now() + 20s;
  // Checking running() alone could end the wait before the retry has begun, so the number must
  // have moved on as well. The time limit keeps a retry that never starts from hanging the test.
  while ((controller_->setup()->running() || controller_->setup()->snapshot().seq == seq) &&
         std::chrono::steady_clock::now() < again_until)
    std::this_thread::sleep_for(5ms);
  // One question about the cable for each run: the first set-up and the retry.
  EXPECT_EQ(ops_->args_of("voice.driver_status").size(), 2U);
}

// Calls the hooks directly, not through the handler, and runs each to its end on the runtime, so
// the recorded order is the order of the calls.
TEST_F(TtsCommands, SessionHooksForwardInEngineVoiceOutputAndOnlyLogWhatFails) {
  use_controller(false);
  ops_->script("voice.flush", std::unexpected(ops::OpError::not_ready("no engine loaded")));
  kavrel::testing::CapturedLog log(log::Level::warn);
  auto ctx = engine::engine_context();
  ASSERT_TRUE(ctx);
  // The flush is scripted to fail, yet the hook completes: a failing engine must not keep a
  // session from stopping. The failure shows up as the warning checked at the end.
  runtime_->block_on(tts::flush_for_stop(*ctx)).value();
  runtime_->block_on(tts::set_desktop_capture_active(*ctx, false)).value();
  runtime_->block_on(tts::set_voice_session_active(*ctx, true)).value();
  runtime_->block_on(tts::set_user_output(*ctx, std::nullopt)).value();
  EXPECT_EQ(ops_->calls(), (std::vector<std::pair<std::string, Value>>{
                               {"voice.flush", Value::object()},
                               {"voice.set_desktop_capture_active", {{"active", false}}},
                               {"voice.set_session_active", {{"active", true}}},
                               {"voice.set_user_output", {{"device", nullptr}}}}));
  EXPECT_TRUE(log.contains("[TTS] voice.flush failed: " + ops::to_cmd_error(ops::OpError::not_ready("no engine loaded"))));
}

TEST_F(TtsCommands, HostSessionStartBringsTheSwitchInLineBeforeTheSetUpLooksAtIt) {
  use_controller(true);
  // Changes the saved preference without a command, so the saved switch is on while the live one
  // in shared() is still off.
  ASSERT_TRUE(controller_->update_prefs([](client::VoicePrefs& p) { p.enabled = true; }));
  // A missing file gives the set-up something to fetch, which makes its progress visible as a
  // resource.acquire call.
  ops_->script("tts.status", Value{{"missing", {"cosy/model"}}});
  auto ctx = engine::engine_context();
  ASSERT_TRUE(ctx);

  // A stop's hooks touch neither the switch nor the set-up.
  runtime_->block_on(tts::set_voice_session_active(*ctx, false)).value();
  runtime_->block_on(tts::set_desktop_capture_active(*ctx, true)).value();
  EXPECT_FALSE(controller_->shared()->enabled.load());
  EXPECT_TRUE(controller_->shared()->desktop_capture_active.load());
  // The record was not cleared after the controller was made, so this also shows that creating it
  // asked the engine nothing.
  EXPECT_TRUE(ops_->calls().empty());

  // Starting a session must copy the saved switch to the live one before the set-up reads it. In
  // the other order the set-up would find voice output off and would not ask for the missing
  // files.
  runtime_->block_on(tts::set_voice_session_active(*ctx, true)).value();
  EXPECT_TRUE(controller_->session_active()->load());
  EXPECT_TRUE(controller_->shared()->enabled.load()) << "the saved switch was applied";
  ASSERT_TRUE(ops_->wait_for("resource.acquire")) << "the set-up saw voice out on and the files missing";
  EXPECT_TRUE(ops_->args_of("voice.set_session_active").empty());
  // The run would wait for the engine to load during the session; switched off, it ends.
  controller_->shared()->enabled.store(false);
}

namespace cable = platform::audio::cable;

// The cable's two commands through the real engine library into a private sound server.
class TtsDriverCommands : public ::testing::Test {
 protected:
  // Starts the sound server before the library is loaded and the engine created, then installs the
  // commands over that engine. Each step that can fail is asserted, since the following ones use
  // its result.
  void SetUp() override {
    auto daemon = kavrel::testing::PulseDaemon::start();
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    daemon_ = std::move(*daemon);
    auto sdk = engine_binding::Sdk::load_from(KAVREL_SDK_LIBRARY);
    ASSERT_TRUE(sdk.has_value());
    sdk_.emplace(std::move(*sdk));
    seams_ = std::make_unique<ec::testing::FakeSeams>();
    ec::ClientOptions options;
    // Points into the optional member, so the library must already be in its final place here and
    // must stay there as long as the engine lives.
    options.sdk = &*sdk_;
    auto engine = ec::EngineClient::create(engine_binding::EngineOptions{}, {}, seams_->seams, std::move(options));
    ASSERT_TRUE(engine.has_value()) << engine.error();
    engine_ = *engine;
    auto state = std::make_shared<client::AppState>();
    state->engine = engine_;
    state->runtime = seams_->runtime;
    engine::EngineCommandContext ctx;
    ctx.state = state;
    ctx.engine = engine_;
    engine::install_engine_commands(std::move(ctx));
  }
  // The command context shares ownership of the engine, so it goes first; resetting the pointer
  // alone would not free the engine. The seams go last because the engine was created over them.
  void TearDown() override {
    engine::uninstall_engine_commands();
    engine_.reset();
    seams_.reset();
  }
  // A rejected command gives null after the failed check, so a field looked up in it does not
  // match the expected value either.
  Value reply_of(const std::string& command) {
    const Answer a = testing::call_once(handler_, command).answer;
    EXPECT_EQ(a.kind, Answer::Kind::Resolved) << command << " -> " << a.json;
    return a.kind == Answer::Kind::Resolved ? Value::parse(a.json) : Value(nullptr);
  }

  // Declaration order matters on destruction: the server goes last, after the library and whatever
  // still uses it.
  std::unique_ptr<kavrel::testing::PulseDaemon> daemon_;
  std::optional<engine_binding::Sdk> sdk_;
  std::unique_ptr<ec::testing::FakeSeams> seams_;
  std::shared_ptr<ec::EngineClient> engine_;
  Handler handler_{Services{.runtime = nullptr, .tray = nullptr, .sync_resources_on_startup = nullptr}};
};

TEST_F(TtsDriverCommands, TheCableIsReportedLoadedOnlyWhenAskedAndNeverTwice) {
  EXPECT_EQ(reply_of("voice_out_driver_status")["installed"], true);  // the daemon starts with it
  // Takes the cable away behind the engine's back, so the next status has to come from the server
  // and not from a remembered answer.
  ASSERT_TRUE(cable::remove(daemon_->server()).has_value());
  EXPECT_EQ(reply_of("voice_out_driver_status")["installed"], false);
  EXPECT_FALSE(cable::state(daemon_->server())->installed()) << "asking loads nothing";

  EXPECT_EQ(reply_of("voice_out_install_driver")["outcome"], "installed");
  EXPECT_TRUE(cable::state(daemon_->server())->installed());
  EXPECT_EQ(reply_of("voice_out_driver_status")["installed"], true);
  // A second install is a success with another outcome, not an error.
  EXPECT_EQ(reply_of("voice_out_install_driver")["outcome"], "already_installed");
  // Counts in the server's own module list, because the outcome text alone would not reveal a
  // second cable. Each hit on the sink name in the module arguments is one loaded cable.
  auto modules = daemon_->pactl({"list", "short", "modules"});
  ASSERT_TRUE(modules.has_value());
  std::size_t sinks = 0;
  for (std::size_t at = modules->find("sink_name=kavrel_cable"); at != std::string::npos;
       at = modules->find("sink_name=kavrel_cable", at + 1))
    ++sinks;
  EXPECT_EQ(sinks, 1U);
}

}  // namespace kavrel::commands::tts_commands_test
