// The audio page's commands through the command handler, against a scripted
// engine: device lists, the mute query and change with their events, and the
// settings page's device choice.

#include <gtest/gtest.h>

#include "client/commands/audio/audio_commands.h"
#include "client/commands/dispatch/handler.h"
#include "client/voice_out/forward.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "platform/audio/fake_host.h"
#include "tests/client/audio/audio_test_support.h"
#include "tests/client/commands/probe.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::commands {
inline bool operator==(const Answer& a, const Answer& b) { return a.kind == b.kind && a.json == b.json; }
inline void PrintTo(const Answer& a, std::ostream* os) { *os << static_cast<int>(a.kind) << " " << a.json; }
}  // namespace kavrel::commands

namespace kavrel::commands::audio {
namespace {

using client::audio::testing::Event;
using client::audio::testing::RecordingApp;
using client::audio::testing::ScriptedEngine;
using kavrel::testing::CapturedLog;
using json::Value;

struct Broadcast {
  std::mutex m;
  std::vector<std::string> names;
};

class AudioCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::RuntimeOptions options;
    options.name = "audio-cmd";
    options.worker_threads = 2;
    runtime_ = std::move(runtime::Runtime::create(std::move(options)).value());
    engine_ = std::make_shared<ScriptedEngine>();
    app_ = std::make_shared<RecordingApp>();
    host_ = std::make_shared<platform::audio::FakeHost>();
    AudioCommandContext ctx;
    ctx.engine = engine_;
    ctx.slot = slot_;
    ctx.factory.app = app_;
    ctx.factory.env.host = host_;
    ctx.factory.saved_devices = [this] { return saved_; };
    ctx.app = app_;
    ctx.broker = [this](std::string_view name, std::string_view) {
      std::lock_guard held(broadcast_.m);
      broadcast_.names.emplace_back(name);
    };
    ctx.update_active_sources = [this](bool mic, bool desktop) -> std::optional<client::SessionStateSnapshot> {
      if (!sources_change) return std::nullopt;
      return client::SessionStateSnapshot{client::SessionPhase::running, {mic, desktop}, std::nullopt, 7};
    };
    ctx.passthrough = &passthrough_;
    register_audio_commands(std::move(ctx));
  }
  void TearDown() override {
    unregister_audio_commands();
    auto held = slot_->lock_blocking();
    held->reset();
  }

  Answer call(const std::string& command, const std::string& payload = "{}") {
    testing::Probe probe;
    Handler handler({.runtime = runtime_.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
    EXPECT_TRUE(handler.invoke_handler(probe.json(command, payload)));
    return probe.wait();
  }
  static Answer ok(std::string json) { return {Answer::Kind::Resolved, std::move(json)}; }
  static Answer refused(const std::string& text) { return {Answer::Kind::Rejected, Value(text).dump()}; }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<ScriptedEngine> engine_;
  std::shared_ptr<RecordingApp> app_;
  std::shared_ptr<platform::audio::FakeHost> host_;
  std::shared_ptr<client::audio::AudioServiceSlot> slot_ = std::make_shared<client::audio::AudioServiceSlot>();
  client::audio::SavedPipelineDevices saved_;
  Broadcast broadcast_;
  bool sources_change = true;
  client::voice_out::PassthroughBed passthrough_;
  // One captured microphone sample into the bed (bound and armed on first use).
  void capture_one(float sample) {
    if (passthrough_.out_rate() == 0) passthrough_.bind_output(16000);
    passthrough_.arm();
    passthrough_.push_capture(&sample, 1, 1, 16000);
  }
};


TEST_F(AudioCommands, DeviceListsPassTheEnginesDevicesOnInOrder) {
  engine_->reply("audio.devices",
                 Value::array({Value{{"id", "b"}, {"name", "Mic B"}, {"is_default", false}, {"kind", "monitor"}},
                               Value{{"id", "a"}, {"name", "Mic A"}, {"is_default", true}}}));
  engine_->reply("audio.output_devices", Value::array());
  // The engine's reading of each name reaches the page; an engine that gives none means "physical".
  EXPECT_EQ(call("get_audio_devices"), ok(R"([{"id":"b","name":"Mic B","isDefault":false,"kind":"monitor"},)"
                                          R"({"id":"a","name":"Mic A","isDefault":true,"kind":"physical"}])"));
  EXPECT_EQ(call("get_output_devices"), ok("[]"));
  EXPECT_EQ(engine_->calls(), (std::vector<std::string>{"audio.devices null", "audio.output_devices null"}));

  engine_->reply("audio.devices", Value::array({Value{{"id", "b"}, {"name", "Mic B"}}}));
  EXPECT_EQ(call("get_audio_devices"), refused("audio.devices: unexpected reply: missing field `is_default`"));
  engine_->reply("audio.output_devices", std::unexpected(ops::OpError::engine("device layer gone")));
  EXPECT_EQ(call("get_output_devices"), refused("device layer gone"));
}

TEST_F(AudioCommands, MuteQueryReadsTheEnginesStateAndEmitsNothing) {
  struct Case {
    Value reply;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {Value(nullptr), "null"},
      {Value{{"micMuted", true}}, R"({"micMuted":true,"desktopMuted":false})"},
      {Value{{"micMuted", false}, {"desktopMuted", true}, {"extra", 1}}, R"({"micMuted":false,"desktopMuted":true})"},
  };
  for (const auto& c : cases) {
    engine_->reply("audio.mute", c.reply);
    EXPECT_EQ(call("audio_mute_get"), ok(c.answer)) << c.reply.dump();
  }
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(AudioCommands, MuteChangeSendsTheRequestAndAnnouncesTheEnginesAnswer) {
  CapturedLog log(log::Level::info);
  engine_->reply("audio.set_mute", Value{{"mic_muted", false},
                                         {"desktop_muted", false},
                                         {"sources_changed", true},
                                         {"active", Value{{"mic", true}, {"desktop", false}}}});
  // An empty config asks for both lanes unmuted; the desktop refusal shows in the event.
  EXPECT_EQ(call("audio_mute_set", R"({"config":{}})"), ok("null"));
  EXPECT_EQ(engine_->calls(), std::vector<std::string>{R"(audio.set_mute {"desktopMuted":false,"micMuted":false})"});
  EXPECT_TRUE(log.contains("Setting audio mute - mic: false, desktop: false"));
  EXPECT_TRUE(log.contains("[SESSION] phase=Running sources=ActiveSources { mic: true, desktop: false } reason=None seq=7"));
  EXPECT_EQ(app_->events(),
            (std::vector<Event>{
                {"session-state-changed",
                 R"({"activeSources":{"desktop":false,"mic":true},"phase":"running","reason":null,"seq":7})"},
                {"audio-mute-changed", R"({"desktopMuted":false,"micMuted":false})"}}));
  std::lock_guard held(broadcast_.m);
  EXPECT_EQ(broadcast_.names, (std::vector<std::string>{"session-state-changed", "audio-mute-changed"}));
}

TEST_F(AudioCommands, MuteChangeWithoutSourceNewsEmitsOnlyTheMute) {
  struct Case {
    const char* what;
    Value reply;
    bool state_changes;
  };
  const std::vector<Case> cases = {
      {"active null", Value{{"mic_muted", true}, {"desktop_muted", false}, {"sources_changed", true}, {"active", nullptr}},
       true},
      {"sources unchanged",
       Value{{"mic_muted", true}, {"desktop_muted", false}, {"sources_changed", false}, {"active", {{"mic", true}, {"desktop", true}}}},
       true},
      {"state keeps its sources",
       Value{{"mic_muted", true}, {"desktop_muted", false}, {"sources_changed", true}, {"active", {{"mic", true}, {"desktop", true}}}},
       false},
  };
  for (const auto& c : cases) {
    app_->clear();
    sources_change = c.state_changes;
    engine_->reply("audio.set_mute", c.reply);
    EXPECT_EQ(call("audio_mute_set", R"({"config":{"micMuted":true}})"), ok("null")) << c.what;
    EXPECT_EQ(app_->events(), (std::vector<Event>{{"audio-mute-changed", R"({"desktopMuted":false,"micMuted":true})"}}))
        << c.what;
  }
}

TEST_F(AudioCommands, MuteChangeFailuresTouchNothing) {
  passthrough_.set_voice_out_on(true);
  capture_one(0.5F);
  struct Case {
    const char* what;
    std::string payload;
    client::engine_client::OpResult reply;
    std::string error;
    bool engine_called;
  };
  const std::vector<Case> cases = {
      {"reply lacks sources_changed", R"({"config":{"micMuted":true}})",
       Value{{"mic_muted", true}, {"desktop_muted", false}},
       "audio.set_mute: unexpected reply: missing field `sources_changed`", true},
      {"engine refuses", R"({"config":{"micMuted":true}})", std::unexpected(ops::OpError::not_ready("no engine")),
       "no engine", true},
      {"config given twice a key", R"({"config":{"micMuted":true,"micMuted":false}})", Value(nullptr), "", false},
      {"config missing", R"({})", Value(nullptr), "", false},
  };
  for (const auto& c : cases) {
    engine_->reply("audio.set_mute", c.reply);
    const auto calls_before = engine_->calls().size();
    const auto answer = call("audio_mute_set", c.payload);
    EXPECT_EQ(answer.kind, Answer::Kind::Rejected) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(answer, refused(c.error)) << c.what;
    }
    EXPECT_EQ(engine_->calls().size() - calls_before, c.engine_called ? 1U : 0U) << c.what;
  }
  EXPECT_TRUE(app_->events().empty());
  EXPECT_FALSE(passthrough_.mic_muted());
  EXPECT_EQ(passthrough_.ring_size(), 1U);
}

TEST_F(AudioCommands, PassthroughFollowsTheConfirmedMicMuteOnlyWithVoiceOutOn) {
  auto set = [&](bool mic) {
    engine_->reply("audio.set_mute",
                   Value{{"mic_muted", mic}, {"desktop_muted", false}, {"sources_changed", false}});
    return call("audio_mute_set", std::string(R"({"config":{"micMuted":)") + (mic ? "true" : "false") + "}}");
  };
  capture_one(0.1F);
  ASSERT_EQ(set(true), ok("null"));
  EXPECT_FALSE(passthrough_.mic_muted()) << "voice out off: untouched";
  EXPECT_EQ(passthrough_.ring_size(), 1U);

  passthrough_.set_voice_out_on(true);
  ASSERT_EQ(set(true), ok("null"));
  EXPECT_TRUE(passthrough_.mic_muted());
  EXPECT_EQ(passthrough_.ring_size(), 0U) << "nothing captured before the mute is forwarded";
  capture_one(0.2F);
  EXPECT_EQ(passthrough_.ring_size(), 0U) << "nothing is taken while muted";
  ASSERT_EQ(set(false), ok("null"));
  EXPECT_FALSE(passthrough_.mic_muted());
  capture_one(0.2F);
  EXPECT_EQ(passthrough_.ring_size(), 1U) << "unmuted, the microphone is taken again";
}

TEST_F(AudioCommands, SettingsCommandsCreateTheServiceAndChangeItsDevices) {
  CapturedLog log(log::Level::info);
  EXPECT_EQ(call("get_audio_settings"),
            ok(R"({"inputDeviceId":null,"outputDeviceId":null,"inputVolume":1.0,"outputVolume":1.0})"));
  EXPECT_TRUE(log.contains("Audio settings restored from config: mic=default, desktop=default"));
  EXPECT_EQ(call("set_settings_input_device", R"({"deviceId":"Desk Mic"})"), ok("null"));
  EXPECT_EQ(call("set_settings_output_device", R"({"deviceId":null})"), ok("null"));
  EXPECT_EQ(call("set_settings_output_device", R"({})"), ok("null"));
  EXPECT_TRUE(log.contains("Settings input device set to: Desk Mic"));
  EXPECT_TRUE(log.contains("Settings output device set to: default"));
  EXPECT_EQ(call("get_audio_settings"),
            ok(R"({"inputDeviceId":"Desk Mic","outputDeviceId":null,"inputVolume":1.0,"outputVolume":1.0})"));
  EXPECT_EQ(call("set_settings_input_device", R"({"deviceId":5})").kind, Answer::Kind::Rejected);

  // Cleaned up and made again: the configuration's devices are back.
  {
    auto held = slot_->lock_blocking();
    held->reset();
  }
  saved_ = {"Saved Mic", std::nullopt};
  EXPECT_EQ(call("get_audio_settings"),
            ok(R"({"inputDeviceId":"Saved Mic","outputDeviceId":null,"inputVolume":1.0,"outputVolume":1.0})"));
}

TEST_F(AudioCommands, WithoutAContextTheCommandsSayTheServiceIsMissing) {
  unregister_audio_commands();
  EXPECT_EQ(call("get_audio_devices"), refused("get_audio_devices: the app audio service is not available in this build"));
}

}  // namespace
}  // namespace kavrel::commands::audio
