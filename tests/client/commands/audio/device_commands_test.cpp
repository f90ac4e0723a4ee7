// The audio-side translation commands against the real engine library on a
// private PulseAudio daemon: the pipeline's two capture devices, the level
// meter and the loopback of the settings service, its tear-down, the
// microphone switch and the report of the pipeline's devices.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/audio_settings/pipeline_devices.h"
#include "client/audio_settings/settings_service.h"
#include "client/commands/audio/device_commands.h"
#include "client/commands/translation/tts_commands.h"
#include "client/voice_out/mod.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/dispatch/handler.h"
#include "client/engine_client/engine_client.h"
#include "tests/client/commands/probe.h"
#include "tests/client/engine_client/fakes.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace kavrel::commands::device_commands_test {

namespace ec = client::engine_client;
namespace eb = kavrel::engine_binding;
using json::Value;
using namespace std::chrono_literals;

// One engine call as the command made it.
struct SentOp {
  // Operation name as the engine knows it, for example "audio.set_pipeline_device".
  std::string op;
  Value args;
};

// Hands every call to `inner` and keeps what was sent.
class RecordingEngine : public ec::EngineOps {
 public:
  // Wraps the suite's real engine, so the commands see genuine replies while the test sees what
  // they asked for.
  explicit RecordingEngine(std::shared_ptr<ec::EngineOps> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<ec::OpResult> call(std::string op, Value args) override {
    {
      // The lock covers only the push and is released before the inner call, so it is never held
      // while the coroutine is suspended.
      std::lock_guard held(m_);
      // Copies are stored here because the originals are moved into the inner call a few lines
      // further down. A call is recorded even if the engine then refuses it.
      sent_.push_back({op, args});
    }
    auto calling = inner_->call(std::move(op), std::move(args));
    co_return co_await std::move(calling);
  }
  std::vector<SentOp> sent() const {
    std::lock_guard held(m_);
    return sent_;
  }
  // Keeps the order of sending, so back() of the result is the latest call of that operation and
  // size() tells how often it was made.
  std::vector<Value> args_of(const std::string& op) const {
    std::vector<Value> out;
    for (auto& s : sent())
      if (s.op == op) out.push_back(s.args);
    return out;
  }

 private:
  std::shared_ptr<ec::EngineOps> inner_;
  // Mutable so that the const readers can lock it too.
  mutable std::mutex m_;
  std::vector<SentOp> sent_;
};

// Replies the real engine never gives: each operation answers its scripted result.
class ScriptedEngine : public ec::EngineOps {
 public:
  boost::asio::awaitable<ec::OpResult> call(std::string op, Value) override {
    auto found = replies.find(op);
    // An operation without a script fails loudly with its name, so a test notices a command that
    // calls something it did not expect.
    if (found == replies.end()) co_return std::unexpected(ops::OpError::engine("unscripted " + op));
    co_return found->second;
  }
  // A reply is not used up by a call; it stays until the test overwrites it, which the table of
  // replies does once per row.
  std::map<std::string, ec::OpResult> replies;
};

// Waits for a state that the engine or the daemon reaches in its own time. The condition is
// checked before the clock, so one that already holds returns at once.
template <class Pred>
bool device_eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  // A steady clock, so a change of the system time neither shortens nor stretches the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The one engine and daemon of this suite.
struct SuiteEngine {
  // Comes first because the engine's devices are those of this daemon.
  std::unique_ptr<kavrel::testing::PulseDaemon> daemon;
  // The client keeps a pointer to this object, so it has to stay in place and outlive the engine.
  std::optional<eb::Sdk> sdk;
  std::unique_ptr<ec::testing::FakeSeams> seams;
  std::shared_ptr<ec::EngineClient> engine;
};

// The daemon, the library and the engine are shared by the whole suite, while the application
// state, the recorder and the installed context are new for each test. A test therefore starts
// with no saved device and no audio service, although the engine has served earlier tests.
class DeviceCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Assigned before anything can fail: an ASSERT below returns early, and the parts made so far
    // still have to be reachable for TearDownTestSuite.
    suite_ = new SuiteEngine;
    auto daemon = kavrel::testing::PulseDaemon::start();
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    suite_->daemon = std::move(*daemon);
    auto sdk = eb::Sdk::load_from(KAVREL_SDK_LIBRARY);
    ASSERT_TRUE(sdk.has_value());
    suite_->sdk.emplace(std::move(*sdk));
    suite_->seams = std::make_unique<ec::testing::FakeSeams>();
    ec::ClientOptions options;
    // Points into the suite object on the heap, whose address does not change while the engine
    // lives.
    options.sdk = &*suite_->sdk;
    auto engine = ec::EngineClient::create(eb::EngineOptions{}, {}, suite_->seams->seams, std::move(options));
    ASSERT_TRUE(engine.has_value()) << engine.error();
    suite_->engine = *engine;
  }
  static void TearDownTestSuite() {
    if (!suite_) return;
    // The reverse of the order of creation. The engine goes first, since it uses the seams, the
    // library and the daemon; the library is released only when no client of the suite is left.
    suite_->engine.reset();
    suite_->seams.reset();
    suite_->sdk.reset();
    suite_->daemon.reset();
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    // A failed suite setup shows up here as one clear message per test instead of a null
    // dereference further on.
    ASSERT_TRUE(suite_ && suite_->engine) << "no engine for this suite";
    state_ = std::make_shared<client::AppState>();
    state_->engine = suite_->engine;
    state_->runtime = suite_->seams->runtime;
    // Wraps the same engine afresh, so the counts in a test start at zero.
    engine_ = std::make_shared<RecordingEngine>(suite_->engine);
    install(engine_);
  }
  void TearDown() override {
    // Nothing keeps running into the next test.
    if (engine::engine_context()) call("cleanup_audio_service");
    // Comes after the cleanup call, which needs the context to reach the service. One test
    // uninstalls the context itself, and the check above skips the cleanup then.
    engine::uninstall_engine_commands();
    // A voice output controller installed by a test must not answer in the next one.
    tts::install_voice_out(nullptr);
  }

  // Separate from SetUp so that a test can put another engine behind the same state, as the
  // scripted one does.
  void install(std::shared_ptr<ec::EngineOps> engine) {
    engine::EngineCommandContext ctx;
    ctx.state = state_;
    ctx.engine = std::move(engine);
    ctx.open_system_page = [this](engine::SystemPage page) -> std::expected<void, std::string> {
      // The request is noted even when it is then refused, so pages_ counts attempts and not
      // successes.
      pages_.push_back(page);
      if (page_refusal_) return std::unexpected(*page_refusal_);
      return {};
    };
    engine::install_engine_commands(std::move(ctx));
  }

  // The page's view of one call; exactly one answer reaches it.
  Answer call(const std::string& command, const std::string& payload = "{}") {
    testing::Probe probe;
    EXPECT_TRUE(handler_.invoke_handler(probe.json(command, payload)));
    Answer answer = probe.wait();
    // Looked at after the wait, so a second answer that has already arrived fails the test as
    // well.
    EXPECT_EQ(probe.count(), 1U) << command;
    return answer;
  }
  // The rejection text of a call that must fail.
  std::string error_of(const std::string& command, const std::string& payload = "{}") {
    const Answer a = call(command, payload);
    EXPECT_EQ(a.kind, Answer::Kind::Rejected) << command << " " << payload << " -> " << a.json;
    // The rejection is a JSON string; parsing removes the quotes and escapes, so tests can compare
    // plain text. If the call was not rejected, the empty result makes the caller's comparison
    // fail too.
    return a.kind == Answer::Kind::Rejected ? Value::parse(a.json).get<std::string>() : std::string();
  }
  // For commands that only do something: they resolve with null, and another value would count as
  // a failure.
  void expect_null(const std::string& command, const std::string& payload = "{}") {
    const Answer a = call(command, payload);
    EXPECT_EQ(a.kind, Answer::Kind::Resolved) << command << " " << payload << " -> " << a.json;
    EXPECT_EQ(a.json, "null") << command;
  }
  // For the yes-or-no questions. An answer other than "true" reads as false.
  bool asked(const std::string& command) {
    const Answer a = call(command);
    EXPECT_EQ(a.kind, Answer::Kind::Resolved) << a.json;
    return a.json == "true";
  }

  // The service in the slot: none, or its settings.
  std::optional<client::audio::AudioSettings> service_settings() {
    auto held = state_->audio_service->lock_blocking();
    if (!*held) return std::nullopt;
    // Copied while the slot is locked, so the result stays usable after the lock is gone.
    return (*held)->get_settings();
  }
  // What has been stored in the configuration, which can differ from what the engine is using.
  config::AudioDeviceConfig saved_devices() { return state_->config_copy().audio; }

  // The engine's input device names.
  std::vector<std::string> engine_inputs() {
    std::vector<std::string> out;
    // Goes to the suite's engine directly and past the recorder, so looking at the devices does
    // not disturb the counts of sent operations.
    auto listed = suite_->engine->invoke_blocking("audio.devices", Value(nullptr));
    if (!listed) return out;
    for (const auto& d : *listed) out.push_back(d.value("name", ""));
    return out;
  }

  static SuiteEngine* suite_;
  std::shared_ptr<client::AppState> state_;
  std::shared_ptr<RecordingEngine> engine_;
  std::vector<engine::SystemPage> pages_;
  std::optional<std::string> page_refusal_;
  // Built for each test after the suite setup has run. If that setup failed, the runtime is null
  // here and SetUp ends the test before the handler is used.
  Handler handler_{{.runtime = suite_ && suite_->seams ? suite_->seams->runtime.get() : nullptr,
                    .tray = nullptr,
                    .sync_resources_on_startup = nullptr}};
};

SuiteEngine* DeviceCommands::suite_ = nullptr;

TEST_F(DeviceCommands, MicDeviceIsSavedFollowedByTheServiceAndSentToTheEngine) {
  struct Row {
    const char* payload;
    std::optional<std::string> stored;  // in the configuration and the service
    // Written as JSON text, so a name carries its own quotes and null stays bare.
    const char* device_sent;            // "device_id" of the engine's switch
  };
  // A missing argument and null mean the same, no choice, and are sent as null. An empty string is
  // kept as an empty string in the configuration, the service and the engine call.
  const Row rows[] = {
      {"{}", std::nullopt, "null"},
      {R"({"deviceId":null})", std::nullopt, "null"},
      {R"({"deviceId":""})", std::string(), R"("")"},
      {R"({"deviceId":"Game Monitor"})", std::string("Game Monitor"), R"("Game Monitor")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    // Taken before the call, so each row can demand exactly one further switch even though the
    // recorder keeps the earlier rows.
    const auto before = engine_->args_of("audio.set_pipeline_device").size();
    expect_null("set_pipeline_mic_device", row.payload);
    EXPECT_EQ(saved_devices().mic_device_id, row.stored);
    // The first call made the service; every call moved its input device.
    auto settings = service_settings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->input_device_id, row.stored);
    const auto switches = engine_->args_of("audio.set_pipeline_device");
    ASSERT_EQ(switches.size(), before + 1);
    // For the last row this compares with {"lane":"mic","device_id":"Game Monitor"}.
    EXPECT_EQ(switches.back(), Value::parse(std::string(R"({"lane":"mic","device_id":)") + row.device_sent + "}"));
  }
  EXPECT_FALSE(saved_devices().desktop_device_id.has_value());

  // A wrong-typed argument is refused before anything changes.
  const auto sent = engine_->sent().size();
  EXPECT_TRUE(error_of("set_pipeline_mic_device", R"({"deviceId":7})").starts_with("invalid args `deviceId`"));
  EXPECT_EQ(engine_->sent().size(), sent);
  EXPECT_EQ(saved_devices().mic_device_id, std::string("Game Monitor"));
}

TEST_F(DeviceCommands, MicChangeRestartsARunningMeterOnTheNewDevice) {
  expect_null("start_level_monitor");
  EXPECT_TRUE(asked("is_level_monitor_running"));
  expect_null("set_pipeline_mic_device", R"({"deviceId":"Game Monitor"})");
  // The meter must be running again by the time the command has answered; the page does not have
  // to start it a second time.
  EXPECT_TRUE(asked("is_level_monitor_running"));
  EXPECT_EQ(service_settings()->input_device_id, std::string("Game Monitor"));
}

TEST_F(DeviceCommands, DesktopDeviceMakesNoServiceAndTellsVoiceOutput) {
  kavrel::testing::CapturedLog log(log::Level::warn);
  expect_null("set_pipeline_desktop_device", R"({"deviceId":"Game"})");
  // The microphone command makes the service when there is none; the desktop command does not, and
  // only updates one that exists.
  EXPECT_FALSE(service_settings().has_value()) << "no service is made for the desktop device";
  EXPECT_EQ(saved_devices().desktop_device_id, std::string("Game"));
  EXPECT_EQ(engine_->args_of("audio.set_pipeline_device").back(),
            Value::parse(R"({"lane":"desktop","device_id":"Game"})"));
  // The engine plays voice output here: it is told (a refusal would only be logged).
  ASSERT_EQ(engine_->args_of("voice.set_user_output").size(), 1U);
  EXPECT_EQ(engine_->args_of("voice.set_user_output").back(), Value::parse(R"({"device":"Game"})"));
  // Walks the calls in order and stops at the first pipeline switch, so the flag becomes true only
  // if voice output was told before that switch.
  const auto voice_told = engine_->sent();
  bool voice_before_switch = false;
  for (const auto& s : voice_told) {
    if (s.op == "voice.set_user_output") voice_before_switch = true;
    if (s.op == "audio.set_pipeline_device") break;
  }
  EXPECT_TRUE(voice_before_switch);
  EXPECT_FALSE(log.contains("[TTS] voice.set_user_output failed: ")) << "the engine takes the user's output";

  // In host voice output the application's controller takes it instead.
  auto controller = std::make_shared<client::voice_out::VoiceOut>();
  auto prefs = kavrel::testing::TempDir::create("kavrel-device-voice-");
  ASSERT_TRUE(prefs) << prefs.error();
  // With host output on, a change of the desktop device goes to the controller and the engine is
  // no longer told.
  controller->init(true, engine_, state_->runtime, prefs->path());
  // A name is set first, so that the null sent next is visible as a change.
  controller->set_user_output("Speakers");
  tts::install_voice_out(controller);
  expect_null("set_pipeline_desktop_device", R"({"deviceId":null})");
  {
    // The value is shared with the controller's own work, so it is read under its lock.
    std::lock_guard held(controller->shared()->user_output.lock);
    EXPECT_EQ(controller->shared()->user_output.value, std::nullopt);
  }
  // Still the single call from the first half of the test: the second change did not reach the
  // engine's voice output.
  EXPECT_EQ(engine_->args_of("voice.set_user_output").size(), 1U);
  EXPECT_FALSE(saved_devices().desktop_device_id.has_value());
  EXPECT_EQ(engine_->args_of("audio.set_pipeline_device").back(),
            Value::parse(R"({"lane":"desktop","device_id":null})"));
}

TEST_F(DeviceCommands, DesktopDeviceLeavesARunningLoopbackWhereItPlays) {
  expect_null("start_loopback");
  // Starting answers before the loopback is necessarily active, so the state is polled.
  ASSERT_TRUE(device_eventually([&] { return asked("is_loopback_active"); }));
  expect_null("set_pipeline_desktop_device", R"({"deviceId":"Game"})");
  EXPECT_TRUE(asked("is_loopback_active"));
  // The service does take the new output device into its settings, while the running loopback
  // stays active.
  EXPECT_EQ(service_settings()->output_device_id, std::string("Game"));
  expect_null("stop_loopback");
}

TEST_F(DeviceCommands, LevelMonitorStartsOnceAndStopsQuietly) {
  // With no service: stopping and asking change nothing and make no service.
  expect_null("stop_level_monitor");
  EXPECT_FALSE(asked("is_level_monitor_running"));
  EXPECT_FALSE(asked("is_loopback_active"));
  EXPECT_FALSE(service_settings().has_value());

  kavrel::testing::CapturedLog log(log::Level::info);
  expect_null("start_level_monitor");
  // Starting twice is accepted without an error, unlike the loopback, which refuses it.
  expect_null("start_level_monitor");
  EXPECT_TRUE(asked("is_level_monitor_running"));
  expect_null("stop_level_monitor");
  EXPECT_FALSE(asked("is_level_monitor_running"));
  expect_null("stop_level_monitor");
  EXPECT_TRUE(log.contains("Level monitor started"));
  EXPECT_TRUE(log.contains("Level monitor stopped"));
}

TEST_F(DeviceCommands, LoopbackRefusesADoubleStartAndAStopWhileStopped) {
  // Without a service a stop resolves with null and makes none. Once the service exists, stopping
  // an inactive loopback is an error, as the last line shows.
  expect_null("stop_loopback");  // no service at all
  EXPECT_FALSE(service_settings().has_value());

  expect_null("start_loopback");
  ASSERT_TRUE(device_eventually([&] { return asked("is_loopback_active"); }));
  EXPECT_EQ(error_of("start_loopback"), "Loopback already active");
  EXPECT_TRUE(asked("is_loopback_active"));
  expect_null("stop_loopback");
  EXPECT_FALSE(asked("is_loopback_active"));
  EXPECT_EQ(error_of("stop_loopback"), "Loopback not active");
}

TEST_F(DeviceCommands, CleanupEmptiesTheSlotAndTheNextServiceTakesTheSavedDevices) {
  expect_null("set_pipeline_mic_device", R"({"deviceId":"Game Monitor"})");
  expect_null("set_pipeline_desktop_device", R"({"deviceId":"Game"})");
  // Leaves the meter running on purpose, so the cleanup has something to end.
  expect_null("start_level_monitor");

  kavrel::testing::CapturedLog log(log::Level::info);
  expect_null("cleanup_audio_service");
  EXPECT_FALSE(service_settings().has_value());
  // The second cleanup finds the slot empty and still resolves. The count below shows that only
  // the first one logged a cleanup.
  expect_null("cleanup_audio_service");
  std::size_t cleaned = 0;
  // Each matching line adds one, the comparison being converted to 0 or 1.
  for (const auto& line : log.snapshot()) cleaned += line.find("Audio settings service cleaned up") != std::string::npos;
  EXPECT_EQ(cleaned, 1U);
  EXPECT_FALSE(asked("is_level_monitor_running"));

  // Makes a new service, which must take both devices from the saved configuration, as the old one
  // is gone.
  expect_null("start_loopback");
  auto settings = service_settings();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->input_device_id, std::string("Game Monitor"));
  EXPECT_EQ(settings->output_device_id, std::string("Game"));
}

TEST_F(DeviceCommands, ADeviceThatVanishedLeavesEveryCommandAnswering) {
  // A null sink in PulseAudio comes with a monitor source, which is what the engine lists as an
  // input. The description makes it recognisable by name.
  auto module = suite_->daemon->load_module(
      "module-null-sink", {"sink_name=vanishing", "sink_properties=device.description=Vanishing"});
  ASSERT_TRUE(module.has_value()) << module.error();
  std::string name;
  // The engine learns of the new device with some delay. The condition also stores the full name,
  // which the rest of the test uses as the device id.
  ASSERT_TRUE(device_eventually([&] {
    for (const auto& n : engine_inputs())
      if (n.find("Vanishing") != std::string::npos) name = n;
    return !name.empty();
  })) << ::testing::PrintToString(engine_inputs());
  // Built by the JSON library so that special characters in the device name are escaped.
  const std::string payload = nlohmann::json{{"deviceId", name}}.dump();
  expect_null("set_pipeline_mic_device", payload);
  expect_null("set_pipeline_desktop_device", R"({"deviceId":"Game"})");
  expect_null("start_level_monitor");
  EXPECT_TRUE(asked("is_level_monitor_running"));

  ASSERT_TRUE(suite_->daemon->unload_module(*module).has_value());
  // Waits until the engine itself no longer lists the device; before that the following calls
  // would still meet a present one.
  ASSERT_TRUE(device_eventually([&] {
    for (const auto& n : engine_inputs())
      if (n == name) return false;
    return true;
  }));
  // The meter and the loopback fall back to the default input; the choice stays saved.
  (void)asked("is_level_monitor_running");
  // Choosing a device that is gone is not an error: the command resolves and the name is saved
  // again.
  expect_null("set_pipeline_mic_device", payload);
  EXPECT_EQ(saved_devices().mic_device_id, name);
  expect_null("start_loopback");
  ASSERT_TRUE(device_eventually([&] { return asked("is_loopback_active"); }));
  expect_null("stop_loopback");
  expect_null("stop_level_monitor");
  EXPECT_FALSE(asked("is_level_monitor_running"));
  // The contents depend on what is left after the removal, so only the fact of an answer is
  // checked.
  const Answer active = call("get_active_audio_devices");
  EXPECT_EQ(active.kind, Answer::Kind::Resolved) << active.json;
}

TEST_F(DeviceCommands, ActiveDevicesCarryTheSixPageKeys) {
  const Answer a = call("get_active_audio_devices");
  ASSERT_EQ(a.kind, Answer::Kind::Resolved) << a.json;
  const Value got = Value::parse(a.json);
  EXPECT_EQ(got.size(), 6U) << a.json;
  // Position of the previous key. Every search starts at the beginning of the text, so a key found
  // before this position is out of order. Parsing alone would not show the order.
  std::size_t at = 0;
  for (const char* key : {"micDevice", "desktopDevice", "micIsSystemMonitor", "micKind", "defaultInput",
                          "defaultOutput"}) {
    const auto found = a.json.find(std::string("\"") + key + "\":");
    ASSERT_NE(found, std::string::npos) << key;
    EXPECT_GE(found, at) << key << " out of order in " << a.json;
    at = found;
  }
  // No pipeline has been started in this test, so there is no microphone to describe; the default
  // output comes from the daemon.
  EXPECT_EQ(got["micKind"], "none") << a.json;
  EXPECT_EQ(got["micDevice"], nullptr);
  EXPECT_EQ(got["defaultOutput"], "Game");
  EXPECT_EQ(engine_->args_of("audio.active_devices"), std::vector<Value>{Value(nullptr)});
}

TEST_F(DeviceCommands, MicrophoneSwitchIsRefusedByThisPlatformsEngine) {
  EXPECT_EQ(error_of("turn_on_microphone_endpoint", "{}"),
            "invalid args `device` for command `turn_on_microphone_endpoint`: command turn_on_microphone_endpoint "
            "missing required key device");
  // The missing argument is noticed before the engine is asked.
  EXPECT_TRUE(engine_->sent().empty());

  kavrel::testing::CapturedLog log(log::Level::warn);
  // Here the call does reach the engine, and its refusal is passed to the page word for word as
  // well as logged.
  EXPECT_EQ(error_of("turn_on_microphone_endpoint", R"({"device":"Game Monitor"})"), "not supported on this platform");
  EXPECT_EQ(engine_->args_of("audio.turn_on_microphone"), std::vector<Value>{Value::parse(R"({"device":"Game Monitor"})")});
  EXPECT_TRUE(log.contains("Turning the microphone on failed: not supported on this platform"));
}

TEST_F(DeviceCommands, MicrophonePrivacyPageOpensThroughTheDesktop) {
  kavrel::testing::CapturedLog log(log::Level::error);
  expect_null("open_microphone_privacy_settings");
  EXPECT_EQ(pages_, std::vector<engine::SystemPage>{engine::SystemPage::MicrophonePrivacy});

  page_refusal_ = "no settings program";
  EXPECT_EQ(error_of("open_microphone_privacy_settings"), "Failed to open microphone settings: no settings program");
  EXPECT_TRUE(log.contains("Failed to open microphone privacy settings: no settings program"));

  // A context without a function for opening system pages. The command must then answer with a
  // text of its own instead of calling an empty function.
  engine::EngineCommandContext bare;
  bare.state = state_;
  engine::install_engine_commands(std::move(bare));
  EXPECT_EQ(error_of("open_microphone_privacy_settings"),
            "Failed to open microphone settings: this desktop has no microphone privacy page");
}

TEST_F(DeviceCommands, WithoutTheEngineContextEveryCommandSaysSo) {
  // Removes what SetUp installed, so every command in the list has to fail by itself, with its own
  // name at the front of the message.
  engine::uninstall_engine_commands();
  for (const char* command :
       {"set_pipeline_mic_device", "set_pipeline_desktop_device", "start_level_monitor", "stop_level_monitor",
        "is_level_monitor_running", "start_loopback", "stop_loopback", "is_loopback_active", "cleanup_audio_service",
        "open_microphone_privacy_settings", "get_active_audio_devices"}) {
    EXPECT_EQ(error_of(command), std::string(command) +
                                     ": the translation and engine commands service is not available in this build");
  }
}

// Engine replies of shapes the real engine does not send, and a refused switch.
TEST_F(DeviceCommands, ScriptedEngineRepliesOfTheWrongShapeAndARefusedSwitch) {
  auto scripted = std::make_shared<ScriptedEngine>();
  install(scripted);

  // A string where a boolean belongs: the reply is refused with the name of the operation, so the
  // message says which call went wrong.
  scripted->replies["audio.turn_on_microphone"] = Value("on");
  kavrel::testing::CapturedLog log(log::Level::warn);
  EXPECT_EQ(error_of("turn_on_microphone_endpoint", R"({"device":"x"})"),
            R"(audio.turn_on_microphone: unexpected reply: invalid type: string "on", expected a boolean)");
  EXPECT_TRUE(log.contains("Turning the microphone on failed: audio.turn_on_microphone: unexpected reply"));
  // The value of the boolean is not passed on: false resolves with null too, as only the type is
  // demanded.
  scripted->replies["audio.turn_on_microphone"] = Value(false);
  expect_null("turn_on_microphone_endpoint", R"({"device":"x"})");

  struct Row {
    const char* reply;
    // Compared in full for a resolved row, but only as a beginning for a rejected one, since the
    // end of the message can hold parser details.
    const char* answer;  // resolved JSON, or the start of the rejection
    bool resolved;
  };
  // Device names may be missing and then become null, while mic_kind and mic_is_system_monitor are
  // required. An empty name stays empty, and a key unknown to the command, "later", is dropped.
  const Row rows[] = {
      {R"({"mic_is_system_monitor":false,"mic_kind":"physical"})",
       R"({"micDevice":null,"desktopDevice":null,"micIsSystemMonitor":false,"micKind":"physical","defaultInput":null,"defaultOutput":null})",
       true},
      {R"({"mic_device":"","desktop_device":"Game","mic_is_system_monitor":true,"mic_kind":"monitor","default_input":null,"default_output":"Game","later":1})",
       R"({"micDevice":"","desktopDevice":"Game","micIsSystemMonitor":true,"micKind":"monitor","defaultInput":null,"defaultOutput":"Game"})",
       true},
      {R"({"mic_is_system_monitor":false})", "audio.active_devices: unexpected reply: missing field `mic_kind`", false},
      {R"({"mic_kind":"none"})", "audio.active_devices: unexpected reply: missing field `mic_is_system_monitor`",
       false},
      {R"({"mic_kind":3,"mic_is_system_monitor":false})", "audio.active_devices: unexpected reply: invalid type",
       false},
      {"null", "audio.active_devices: unexpected reply: ", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply);
    scripted->replies["audio.active_devices"] = Value::parse(row.reply);
    const Answer a = call("get_active_audio_devices");
    if (row.resolved) {
      EXPECT_EQ(a.kind, Answer::Kind::Resolved);
      EXPECT_EQ(a.json, row.answer);
    } else {
      ASSERT_EQ(a.kind, Answer::Kind::Rejected) << a.json;
      EXPECT_TRUE(Value::parse(a.json).get<std::string>().starts_with(row.answer)) << a.json;
    }
  }

  // A refused switch answers the engine's text; what was written before stays.
  scripted->replies["audio.set_pipeline_device"] =
      std::unexpected(ops::OpError::engine("Failed to switch device: device vanished"));
  // The desktop command also tells voice output; without this script that call would fail as
  // unscripted.
  scripted->replies["voice.set_user_output"] = Value(nullptr);
  EXPECT_EQ(error_of("set_pipeline_mic_device", R"({"deviceId":"Gone"})"), "Failed to switch device: device vanished");
  // The choice is written to the configuration and the service before the engine is asked, and a
  // refusal does not undo it. The desktop lane is checked in the same way below.
  EXPECT_EQ(saved_devices().mic_device_id, std::string("Gone"));
  EXPECT_EQ(service_settings()->input_device_id, std::string("Gone"));
  EXPECT_EQ(error_of("set_pipeline_desktop_device", R"({"deviceId":"Gone"})"),
            "Failed to switch device: device vanished");
  EXPECT_EQ(saved_devices().desktop_device_id, std::string("Gone"));
  EXPECT_EQ(service_settings()->output_device_id, std::string("Gone"));
  // The engine accepted the switch, but its reply lacks a required member, so the command still
  // reports an error.
  scripted->replies["audio.set_pipeline_device"] = Value::parse(R"({"live":true})");
  EXPECT_TRUE(error_of("set_pipeline_mic_device", "{}")
                  .starts_with("audio.set_pipeline_device: unexpected reply: missing field `switched_live`"));
}

}  // namespace kavrel::commands::device_commands_test
