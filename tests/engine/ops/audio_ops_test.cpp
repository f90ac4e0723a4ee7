// The audio operations as the host calls them: argument refusals, the device
// lists and default names over a scripted host and over a private PulseAudio
// daemon, the mute flags reaching a running pipeline's lanes, the preferred
// microphone, the one start of the background services, the input suppression
// deadlines, the source policy, and the clip operations without a clip store.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs/read_file.h"
#include "core/runtime/runtime.h"
#include "engine/audio/mute_state.h"
#include "engine/audio/playback/idle_forward.h"
#include "engine/engine.h"
#include "engine/host/event_sink.h"
#include "engine/ops/handlers/handlers.h"
#include "engine/ops/invoke.h"
#include "engine/pipeline/core/translation_pipeline.h"
#include "engine/session/controller.h"
#include "engine/session/settings_store.h"
#include "engine/audio/policy/app_capture.h"
#include "engine/pipeline/collect/sample_collector.h"
#include "engine/tts/requests/engine_synth.h"
#include "platform/audio/fake_host.h"
#include "platform/audio/pulse_host.h"
#include "tests/engine/ops/run_op.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/pipeline/scripted_recognizer.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace kavrel::ops {
namespace {

using json::Value;
namespace pa = platform::audio;
using namespace std::chrono_literals;

// Keeps every event; a test can wait for one of a name (bounded, a hang guard).
class RecordingSink final : public host::EventSink {
 public:
  void emit(std::string_view name, const Value& payload) override {
    std::lock_guard lock(m_);
    events_.emplace_back(std::string(name), payload);
    cv_.notify_all();
  }
  // The latest event of that name whose payload is `payload` (any payload when none is given).
  std::optional<Value> wait_for(std::string_view name, std::chrono::milliseconds limit,
                                const std::optional<Value>& payload = std::nullopt) {
    std::unique_lock lock(m_);
    std::optional<Value> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& [n, p] : events_)
        if (n == name && (!payload || p == *payload)) found = p;
      return found.has_value();
    });
    return found;
  }
  void clear() {
    std::lock_guard lock(m_);
    events_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Value>> events_;
};

pa::FakeDeviceSpec device(std::string id, std::string name, bool input) {
  pa::FakeDeviceSpec spec;
  spec.id = std::move(id);
  spec.name = std::move(name);
  spec.input = input;
  spec.configs = {pa::ConfigRange{2, 8000, 48000, pa::SampleFormat::F32}};
  return spec;
}

kavrel::asr::engine::PipelineAsrEngine::Config no_models() {
  kavrel::asr::engine::PipelineAsrEngine::Config c;
  c.models.resolve = [](std::string_view) { return std::optional<kavrel::asr::SherpaModelConfig>{}; };
  c.models.available = [] { return std::vector<kavrel::asr::SherpaModelConfig>{}; };
  return c;
}

struct AudioOps : ::testing::Test {
  kavrel::testing::TempDir tmp = *kavrel::testing::TempDir::create();
  std::filesystem::path file = tmp.path() / "audio_mute.json";
  std::shared_ptr<pa::FakeHost> host = std::make_shared<pa::FakeHost>();
  std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
  std::shared_ptr<engine::Engine> engine;

  void SetUp() override {
    pa::set_default_host(host);
    engine = make_engine(true, nullptr);
  }
  void TearDown() override {
    engine.reset();
    pa::set_default_host(nullptr);
  }

  std::shared_ptr<engine::Engine> make_engine(bool persist, std::shared_ptr<kavrel::session::SessionController> session,
                                              bool voice_output_host = false) {
    engine::EngineParts parts;
    parts.mute = kavrel::audio::mute_state::create(persist, file);
    parts.events = events;
    parts.session = std::move(session);
    parts.options.voice_output_host = voice_output_host;
    return std::make_shared<engine::Engine>(std::move(parts), testing::shared_runtime());
  }

  // The reply as JSON text, or {"code":…,"message":…} of a failure.
  std::string call(std::string name, const char* args = "null") {
    auto done = testing::shared_runtime().block_on(ops::invoke(engine, std::move(name), Value::parse(args)));
    if (!done) throw std::runtime_error("the operation did not complete");
    return *done ? (*done)->dump() : done->error().to_json_text();
  }

  std::optional<std::string> preferred_microphone() const {
    const auto& mic = engine->idle_forward()->microphone;
    std::shared_lock lock(mic->m);
    return mic->name;
  }
};

TEST_F(AudioOps, ArgumentRefusalsAndOperationsWithoutTheirComponent) {
  struct Case {
    const char* op;
    const char* args;
    const char* reply;
  };
  const Case cases[] = {
      {"audio.set_mute", R"j({"mic_muted":true,"micMuted":true})j",
       R"j({"code":"invalid_args","message":"duplicate field `mic_muted`"})j"},
      {"audio.set_mute", R"j({"desktopMuted":null})j",
       R"j({"code":"invalid_args","message":"invalid type: null, expected a boolean"})j"},
      {"audio.set_device", R"j({"lane":"speaker"})j",
       R"j({"code":"invalid_args","message":"unknown lane `speaker` (expected `mic` or `desktop`)"})j"},
      {"audio.set_pipeline_device", R"j({"device_id":"x"})j",
       R"j({"code":"invalid_args","message":"missing field `lane`"})j"},
      {"audio.request_permission", R"j({"kind":"Microphone"})j",
       R"j({"code":"invalid_args","message":"unknown permission 'Microphone' (microphone|screen_capture)"})j"},
      {"audio.set_source_policy", R"j({"voice_chat":[],"labels":{},"never_capture":[],"max_sources":40})j",
       R"j({"code":"invalid_args","message":"max_sources: 40 is not between 1 and 32"})j"},
      {"audio.suppress_input", R"j({"mic_ms":-5})j",
       R"j({"code":"invalid_args","message":"invalid value: integer `-5`, expected u32"})j"},
      {"audio.clip_promote", R"j({})j", R"j({"code":"invalid_args","message":"missing field `sample_ref`"})j"},
      {"audio.turn_on_microphone", R"j({"device":"Mic"})j",
       R"j({"code":"engine","message":"not supported on this platform"})j"},
      // An engine created without a clip store has no sample collector.
      {"audio.clip_promote", R"j({"sample_ref":"s1"})j",
       R"j({"code":"not_ready","message":"no clip store installed (EngineBuilder::clip_store)"})j"},
      {"audio.clip_clear", "null",
       R"j({"code":"not_ready","message":"no clip store installed (EngineBuilder::clip_store)"})j"},
      {"audio.permissions", "null", R"j({"microphone":"authorized","screen_capture":true})j"},
      {"audio.request_permission", R"j({"kind":"screen_capture"})j", R"j({"granted":true,"requested":true})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.op, c.args), c.reply) << c.op << " " << c.args;
}

TEST_F(AudioOps, SuppressionDeadlinesAndTheSourcePolicyAreInstalled) {
  auto& slots = engine->synth()->suppression();
  const std::uint64_t before = kavrel::tts::input_suppression::now_ms();
  EXPECT_EQ(call("audio.suppress_input", R"j({"mic_ms":2000,"desktop_device_ms":500})j"), "{}");
  EXPECT_GE(slots.mic_until_ms.load(), before + 2050);
  EXPECT_LE(slots.mic_until_ms.load(), kavrel::tts::input_suppression::now_ms() + 2050);
  const std::uint64_t desktop = slots.desktop_device_until_ms.load();
  EXPECT_GE(desktop, before + 550);
  // 0 clears a deadline, an absent key leaves its own alone, {} changes nothing.
  EXPECT_EQ(call("audio.suppress_input", R"j({"mic_ms":0})j"), "{}");
  EXPECT_EQ(slots.mic_until_ms.load(), 0U);
  EXPECT_EQ(slots.desktop_device_until_ms.load(), desktop);
  EXPECT_EQ(call("audio.suppress_input", "{}"), "{}");
  EXPECT_EQ(slots.desktop_device_until_ms.load(), desktop);

  kavrel::testing::CapturedLog log(log::Level::info);
  EXPECT_EQ(call("audio.set_source_policy",
                 R"j({"voice_chat":[" Discord.exe "],"labels":{},"never_capture":["obs*"],"max_sources":4})j"),
            "{}");
  EXPECT_TRUE(log.contains("[APP-CAPTURE] source policy set by the host"));
  const auto policy = engine->app_capture()->policy().current();
  EXPECT_EQ(policy->voice_chat, std::vector<std::string>{"discord.exe"});
  EXPECT_EQ(policy->max_sources, 4U);
  // A refused policy leaves the installed one in force.
  EXPECT_EQ(call("audio.set_source_policy", R"j({"voice_chat":[],"labels":{},"never_capture":[],"max_sources":0})j"),
            R"j({"code":"invalid_args","message":"max_sources: 0 is not between 1 and 32"})j");
  EXPECT_EQ(engine->app_capture()->policy().current(), policy);
  // This platform captures no single application: the provider says so.
  EXPECT_FALSE(engine->app_capture()->available());
  EXPECT_EQ(engine->app_capture()->capture("discord.exe").error(),
            "per-application capture is not available on this platform");
}

TEST_F(AudioOps, ClipOperationsWorkOnTheEnginesSampleCollector) {
  auto consent = std::make_shared<std::atomic<bool>>(true);
  auto collector = std::make_shared<pipeline::collect::SampleCollector>(consent);
  auto clips = collector->take_receiver();
  ASSERT_TRUE(clips);
  engine::EngineParts parts;
  parts.sample_collector = collector;
  engine = std::make_shared<engine::Engine>(std::move(parts), testing::shared_runtime());

  const std::vector<float> speech(16000, 0.25F);  // one second
  ASSERT_TRUE(collector->capture_rolling(speech, "hello there", true, "s1", 0.9F));
  ASSERT_TRUE(collector->capture_rolling(speech, "again", true, "s2", 0.8F));
  {
    kavrel::testing::CapturedLog log(log::Level::info);
    EXPECT_EQ(call("audio.clip_promote", R"j({"sample_ref":"s1"})j"), R"j({"promoted":true})j");
    EXPECT_TRUE(log.contains("[AUDIO-CAP] user-flagged clip queued for the host's store"));
  }
  auto queued = clips->try_recv();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->id, "s1");
  EXPECT_EQ(queued->text, "hello there");
  // Taken out of the buffer: a second flag finds nothing; an unknown reference neither.
  EXPECT_EQ(call("audio.clip_promote", R"j({"sample_ref":"s1"})j"), R"j({"promoted":false})j");
  EXPECT_EQ(call("audio.clip_promote", R"j({"sample_ref":"nope"})j"), R"j({"promoted":false})j");
  // Without consent nothing is queued.
  consent->store(false);
  EXPECT_EQ(call("audio.clip_promote", R"j({"sample_ref":"s2"})j"), R"j({"promoted":false})j");
  consent->store(true);
  EXPECT_EQ(call("audio.clip_clear"), "{}");
  EXPECT_TRUE(collector->rolling_ids().empty());
  EXPECT_EQ(call("audio.clip_promote", R"j({"sample_ref":"s2"})j"), R"j({"promoted":false})j");
  EXPECT_FALSE(clips->try_recv());
}

TEST_F(AudioOps, DeviceListsPutTheDefaultFirstAndFailWithTheLayersText) {
  host->add_device(device("usb", "USB Mic", true));
  host->add_device(device("builtin", "Built-in Mic", true));
  host->add_device(device("speakers", "Speakers", false));
  host->add_device(device("headset", "Headset", false));
  host->add_device(device("monitor", "Monitor of Game_Speakers", true));
  host->add_device(device("cable", "Kavrel Virtual Audio Cable", true));
  host->set_defaults("builtin", "headset");

  // Each device carries the capture layer's reading of its name: a page marks what the capture refuses or warns of.
  EXPECT_EQ(call("audio.devices"),
            R"([{"id":"Built-in Mic","is_default":true,"kind":"physical","name":"Built-in Mic"},)"
            R"({"id":"USB Mic","is_default":false,"kind":"physical","name":"USB Mic"},)"
            R"({"id":"Monitor of Game_Speakers","is_default":false,"kind":"monitor","name":"Monitor of Game_Speakers"},)"
            R"({"id":"Kavrel Virtual Audio Cable","is_default":false,"kind":"kavrel-cable","name":"Kavrel Virtual Audio Cable"}])");
  EXPECT_EQ(call("audio.output_devices"), R"([{"id":"Headset","is_default":true,"kind":"physical","name":"Headset"},)"
                                          R"({"id":"Speakers","is_default":false,"kind":"physical","name":"Speakers"}])");
  EXPECT_EQ(call("audio.default_device_names"), R"({"input":"Built-in Mic","output":"Headset"})");
  // Without a session nothing is captured; the defaults still come from the system.
  EXPECT_EQ(call("audio.active_devices"),
            R"({"default_input":"Built-in Mic","default_output":"Headset","desktop_device":null,)"
            R"("mic_device":null,"mic_is_system_monitor":false,"mic_kind":"none"})");

  host->fail_listing(pa::LayerError{pa::LayerError::Kind::BackendUnavailable, "Connection refused"});
  EXPECT_EQ(call("audio.devices"), R"({"code":"engine","message":"Connection refused"})");
  EXPECT_EQ(call("audio.output_devices"), R"({"code":"engine","message":"Connection refused"})");
  // The names never fail: unknown defaults are null.
  EXPECT_EQ(call("audio.default_device_names"), R"({"input":null,"output":null})");
}

TEST_F(AudioOps, SetMuteWithoutASessionPersistsTheFlags) {
  EXPECT_EQ(call("audio.mute"), "null");
  EXPECT_EQ(call("audio.set_mute", R"({"micMuted":true})"),
            R"({"active":null,"desktop_muted":false,"mic_muted":true,"sources_changed":false})");
  EXPECT_EQ(call("audio.mute"), R"({"desktopMuted":false,"micMuted":true})");
  EXPECT_EQ(fs::read_file(file, 4096).value_or(""), R"({"micMuted":true,"desktopMuted":false})");
  // {} unmutes both.
  EXPECT_EQ(call("audio.set_mute", "{}"),
            R"({"active":null,"desktop_muted":false,"mic_muted":false,"sources_changed":false})");
  EXPECT_EQ(fs::read_file(file, 4096).value_or(""), R"({"micMuted":false,"desktopMuted":false})");

  // Without persistence the flags are kept in memory only.
  std::filesystem::remove(file);
  engine = make_engine(false, nullptr);
  EXPECT_EQ(call("audio.set_mute", R"({"desktop_muted":true})"),
            R"({"active":null,"desktop_muted":true,"mic_muted":false,"sources_changed":false})");
  EXPECT_EQ(call("audio.mute"), R"({"desktopMuted":true,"micMuted":false})");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A damaged file starts both lanes muted; reading the flags tells the player why and where the old
// file went, until the player sets them.
TEST_F(AudioOps, FlagsFromADamagedFileComeWithANotice) {
  {
    std::ofstream out(file);
    out << "{not json";
  }
  engine = make_engine(true, nullptr);
  EXPECT_EQ(call("audio.mute"), R"({"desktopMuted":true,"micMuted":true})");
  auto notice = events->wait_for("system-notification", 0ms);  // emitted before the reply
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["id"], "mute-kept-aside");
  EXPECT_EQ((*notice)["notificationType"], "warning");
  EXPECT_EQ((*notice)["autoDismiss"], false);
  const std::string detail = (*notice)["detail"].get<std::string>();
  EXPECT_TRUE(detail.starts_with("The old file was kept as " + file.filename().string() + ".corrupt-")) << detail;

  events->clear();
  call("audio.set_mute", R"({"micMuted":false})");
  EXPECT_EQ(call("audio.mute"), R"({"desktopMuted":false,"micMuted":false})");
  EXPECT_FALSE(events->wait_for("system-notification", 0ms));
}

TEST_F(AudioOps, PipelineDeviceWithoutASessionIsRememberedForTheMicrophoneOnly) {
  EXPECT_EQ(call("audio.set_device", R"({"lane":"microphone","device_id":"USB Mic"})"), R"({"switched_live":false})");
  EXPECT_EQ(preferred_microphone(), "USB Mic");
  // The desktop lane stores nothing.
  EXPECT_EQ(call("audio.set_pipeline_device", R"({"lane":"system","device_id":"Speakers"})"),
            R"({"switched_live":false})");
  EXPECT_EQ(preferred_microphone(), "USB Mic");
  // No device: back to the default microphone.
  EXPECT_EQ(call("audio.set_pipeline_device", R"({"lane":"mic","device_id":null})"), R"({"switched_live":false})");
  EXPECT_EQ(preferred_microphone(), std::nullopt);
}

// A session's pipeline running over a router with a scripted recognizer; the microphone was muted
// when the session started, so only the desktop stream is open.
struct RunningSession {
  std::shared_ptr<runtime::Runtime> rt{runtime::Runtime::create().value().release()};
  std::shared_ptr<test::ScriptedRecognizer> rec = std::make_shared<test::ScriptedRecognizer>();
  std::shared_ptr<pipeline::TranslationPipeline> pipeline;
  std::shared_ptr<kavrel::session::SessionController> controller;

  RunningSession() {
    pipeline::PipelineServices s;
    s.runtime = rt;
    s.start_capture = [this](const pipeline::AudioStartRequest& r,
                             std::shared_ptr<host::EventSink>) -> std::expected<pipeline::AudioRun, pipeline::PipelineError> {
      auto router = std::make_shared<kavrel::pipeline::intake::PipelineAudioRouter>(rec, kavrel::audio::CaptureRing::create(),
                                                                         kavrel::audio::AudioSources::create());
      pipeline::AudioRun run;
      run.started = {r.mic, r.desktop};
      run.router = std::move(router);
      return run;
    };
    s.asr_engine_config = &no_models;
    pipeline = std::make_shared<pipeline::TranslationPipeline>(std::move(s));
    EXPECT_TRUE(pipeline->init({"sherpa/none", "mt", {}}));
    controller = std::make_shared<kavrel::session::SessionController>(testing::shared_runtime(), nullptr,
                                                              std::make_shared<kavrel::session::SettingsStore>(), pipeline);
  }
  bool start() { return pipeline->start_audio({false, true, std::nullopt, std::nullopt}).has_value(); }
  ~RunningSession() {
    (void)pipeline->stop();
    pipeline->join_tasks();
  }
};

TEST_F(AudioOps, SetMuteReachesTheRunningPipelinesLanes) {
  RunningSession session;
  engine = make_engine(true, session.controller);
  // An idle pipeline takes the flags but reports no sources.
  EXPECT_EQ(call("audio.set_mute", R"({"micMuted":true,"desktopMuted":true})"),
            R"({"active":null,"desktop_muted":true,"mic_muted":true,"sources_changed":false})");
  EXPECT_TRUE(session.pipeline->mic_muted());
  EXPECT_TRUE(session.pipeline->desktop_muted());

  ASSERT_TRUE(session.start());
  EXPECT_EQ(call("audio.set_mute", R"({"micMuted":true,"desktopMuted":false})"),
            R"({"active":{"desktop":true,"mic":false},"desktop_muted":false,"mic_muted":true,"sources_changed":false})");
  EXPECT_TRUE(session.pipeline->mic_muted());
  EXPECT_FALSE(session.pipeline->desktop_muted());

  // Unmuting the microphone tries to open its stream; whatever the outcome, the flags are applied
  // and the reply's sources say what is open.
  kavrel::testing::CapturedLog log(log::Level::warn);
  const Value reply = Value::parse(call("audio.set_mute", "{}"));
  EXPECT_FALSE(session.pipeline->mic_muted());
  EXPECT_EQ(reply.at("mic_muted"), false);
  EXPECT_EQ(reply.at("active").at("desktop"), true);
  const bool opened = reply.at("sources_changed").get<bool>();
  EXPECT_EQ(reply.at("active").at("mic"), opened);
  EXPECT_EQ(log.contains("[AUDIO-MUTE] could not open mic on unmute: "), !opened);
  EXPECT_EQ(fs::read_file(file, 4096).value_or(""), R"({"micMuted":false,"desktopMuted":false})");
}

TEST_F(AudioOps, ALiveDeviceSwitchFailureFailsTheOperationButKeepsThePreferredMicrophone) {
  RunningSession session;
  engine = make_engine(true, session.controller);
  ASSERT_TRUE(session.start());
  // The router of this run has no capture of its own, so it cannot switch devices.
  kavrel::testing::CapturedLog log(log::Level::error);
  const Value failed = Value::parse(call("audio.set_device", R"({"lane":"mic","device_id":"USB Mic"})"));
  EXPECT_EQ(failed.at("code"), "engine");
  EXPECT_TRUE(failed.at("message").get<std::string>().starts_with("Audio error: ")) << failed.dump();
  EXPECT_TRUE(log.contains("Pipeline mic device switch to 'USB Mic' failed: Audio error: "));
  EXPECT_EQ(preferred_microphone(), "USB Mic");
}

// The services start once per process, so this is the only test that starts them. Their device
// watch keeps the host and the sink of that start for the life of the process: those live as long
// here, so a repeated run sees the reports too, and its start answers that nothing started.
TEST_F(AudioOps, StartServicesStartsOnceAndReportsDeviceChanges) {
  struct FirstStart {
    std::shared_ptr<pa::FakeHost> host = std::make_shared<pa::FakeHost>();
    std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
    bool started = false;
  };
  static FirstStart* const first = new FirstStart();  // never destroyed, like the watch
  host = first->host;
  events = first->events;
  pa::set_default_host(host);
  // The host plays synthesis itself: no forwarder thread, only the device reports.
  engine = make_engine(false, nullptr, /*voice_output_host=*/true);
  EXPECT_EQ(call("audio.start_services"), first->started ? R"({"started":false})" : R"({"started":true})");
  first->started = true;
  events->clear();
  EXPECT_EQ(call("audio.start_capture"), R"({"started":false})");
  EXPECT_TRUE(engine->idle_forward()->voice_out->forward_off.load());

  host->add_device(device("builtin", "Built-in Mic", true));
  host->add_device(device("speakers", "Speakers", false));
  // The watch subscribes on its own thread; a change made before that is not seen, so changes are
  // made until one is reported (bounded). The additions above can already have been reported with
  // no defaults, so the wait is for the report naming the new defaults.
  const Value expected = Value::parse(R"({"defaultInput":"Built-in Mic","defaultOutput":"Speakers"})");
  std::optional<Value> changed;
  for (int i = 0; i < 50 && !changed; ++i) {
    host->set_defaults("builtin", "speakers");
    changed = events->wait_for("audio-devices-changed", 200ms, expected);
  }
  ASSERT_TRUE(changed) << "no report named the new defaults";
}

TEST(AudioHandler, NamesOutsideItsTableAreUnknown) {
  for (const std::string name : {"audio.no_such_operation", "sdk.version"}) {
    const Value args;
    auto done = testing::shared_runtime().block_on(audio::handle(args, nullptr, name));
    ASSERT_TRUE(done);
    ASSERT_FALSE(done->has_value());
    EXPECT_EQ(done->error().code(), OpErrorCode::UnknownOp);
    EXPECT_EQ(done->error().message(), "unknown operation '" + name + "'");
  }
}

// The device operations over a real sound server.
TEST(AudioOpsOnPulse, DevicesAndDefaultNamesOfTheDaemon) {
  auto started = kavrel::testing::PulseDaemon::start();
  ASSERT_TRUE(started.has_value()) << started.error();
  auto daemon = std::move(*started);
  pa::set_default_host(pa::make_pulse_host(daemon->server()));
  ASSERT_TRUE(daemon->load_module("module-null-source", {"source_name=usb_mic", "description=USB-Mic"}));
  ASSERT_TRUE(daemon->load_module("module-null-source", {"source_name=builtin_mic", "description=Built-in-Mic"}));
  ASSERT_TRUE(daemon->pactl({"set-default-source", "builtin_mic"}));
  const auto call = [](std::string name) {
    auto done = testing::shared_runtime().block_on(ops::invoke(nullptr, std::move(name), Value(nullptr)));
    if (!done || !*done) throw std::runtime_error("the operation failed");
    return **done;
  };

  const Value inputs = call("audio.devices");
  ASSERT_TRUE(inputs.is_array());
  ASSERT_GE(inputs.size(), 2U);
  EXPECT_EQ(inputs[0].dump(), R"({"id":"Built-in-Mic","is_default":true,"kind":"physical","name":"Built-in-Mic"})");
  std::vector<std::string> names;
  for (const auto& d : inputs) {
    names.push_back(d.at("name").get<std::string>());
    if (d != inputs[0]) {
      EXPECT_EQ(d.at("is_default"), false) << d.dump();
    }
  }
  EXPECT_NE(std::ranges::find(names, "USB-Mic"), names.end());
  EXPECT_NE(std::ranges::find(names, "Monitor of Game"), names.end());
  for (const auto& d : inputs) {
    if (d.at("name") == "Monitor of Game") {
      EXPECT_EQ(d.at("kind"), "monitor") << d.dump();
    }
  }

  const Value outputs = call("audio.output_devices");
  ASSERT_TRUE(outputs.is_array());
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(outputs[0].dump(), R"({"id":"Game","is_default":true,"kind":"physical","name":"Game"})");
  EXPECT_EQ(call("audio.default_device_names").dump(), R"({"input":"Built-in-Mic","output":"Game"})");
  EXPECT_EQ(call("audio.active_devices").dump(),
            R"({"default_input":"Built-in-Mic","default_output":"Game","desktop_device":null,)"
            R"("mic_device":null,"mic_is_system_monitor":false,"mic_kind":"none"})");

  // A new default is seen at the next call.
  ASSERT_TRUE(daemon->pactl({"set-default-source", "usb_mic"}));
  EXPECT_EQ(call("audio.default_device_names").dump(), R"({"input":"USB-Mic","output":"Game"})");
  EXPECT_EQ(call("audio.devices")[0].at("name"), "USB-Mic");
  pa::set_default_host(nullptr);
}

}  // namespace
}  // namespace kavrel::ops
