// The voice-out operations as the host calls them, through the operation table and the
// dispatcher, on an engine of their own: argument refusals, the switches and choices as
// "voice.status" and the preferences file show them, the refusals while the host plays
// synthesis, the output devices over a scripted audio host, the diagnostics before any
// synthesis, the set-up, and the virtual cable on a private PulseAudio daemon.

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs/read_file.h"
#include "core/runtime/runtime.h"
#include "engine/engine.h"
#include "engine/tts/requests/engine_synth.h"
#include "engine/ops/invoke.h"
#include "engine/tts/setup/setup_host.h"
#include "platform/audio/fake_host.h"
#include "platform/audio/virtual_cable.h"
#include "tests/engine/ops/run_op.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::ops::voice_ops_test {
namespace {

using json::Value;
namespace pa = platform::audio;
using namespace std::chrono_literals;

pa::FakeDeviceSpec device(std::string id, std::string name, bool input) {
  pa::FakeDeviceSpec spec = pa::fake_output(std::move(id), std::move(name), 2, 48000);
  spec.input = input;
  return spec;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// An engine with its own data folder (the voice-out preferences land there) over a scripted
// audio host.
class VoiceOps : public ::testing::Test {
 protected:
  kavrel::testing::TempDir tmp = *kavrel::testing::TempDir::create("voice-ops-");
  kavrel::testing::ScopedEnv data_home{"XDG_DATA_HOME", (tmp.path() / "data").string()};
  std::shared_ptr<pa::FakeHost> host = std::make_shared<pa::FakeHost>();
  std::shared_ptr<engine::Engine> engine;

  void SetUp() override {
    pa::set_default_host(host);
    engine = make_engine(false);
  }
  void TearDown() override {
    finish(engine);
    engine.reset();
    pa::set_default_host(nullptr);
  }

  static std::shared_ptr<engine::Engine> make_engine(bool voice_output_host) {
    engine::EngineParts parts;
    parts.options.voice_output_host = voice_output_host;
    return std::make_shared<engine::Engine>(std::move(parts), ops::testing::shared_runtime());
  }
  // Waits for a set-up run this engine started, so that nothing runs on when the test ends.
  static void finish(const std::shared_ptr<engine::Engine>& e) {
    if (!e) return;
    if (auto setup = e->voice_setup()->current()) setup->wait_idle();
  }

  // The reply as JSON text, or {"code":…,"message":…} of a failure.
  std::string call(std::string name, const char* args = "null") { return call_on(engine, std::move(name), args); }
  static std::string call_on(const std::shared_ptr<engine::Engine>& e, std::string name, const char* args) {
    auto done = ops::testing::shared_runtime().block_on(ops::invoke(e, std::move(name), Value::parse(args)));
    if (!done) throw std::runtime_error("the operation did not complete");
    return *done ? (*done)->dump() : done->error().to_json_text();
  }
  Value status() { return Value::parse(call("voice.status")); }
  Value prefs() {
    auto text = fs::read_file(tmp.path() / "data" / "kavrel" / "voice_out_prefs.json", 1 << 20);
    return text ? Value::parse(*text) : Value();
  }

  struct Case {
    const char* op;
    const char* args;
    const char* reply;
  };
  void expect_replies(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(call(c.op, c.args), c.reply) << c.op << " " << c.args;
  }
};

std::string invalid(const char* message) {
  return std::string(R"({"code":"invalid_args","message":")") + message + "\"}";
}

TEST_F(VoiceOps, ArgumentRecordsAreReadBeforeAnythingElse) {
  expect_replies({
      {"voice.set_monitor", R"({"device":"X"})", R"({"code":"invalid_args","message":"missing field `enabled`"})"},
      {"voice.set_monitor", R"({"enabled":true,"volume":1})",
       R"({"code":"invalid_args","message":"unknown field `volume`, expected `enabled` or `device`"})"},
      {"voice.set_device", R"({"name":"X"})",
       R"({"code":"invalid_args","message":"unknown field `name`, expected `device`"})"},
      {"voice.set_user_output", R"({"device":3})",
       R"({"code":"invalid_args","message":"invalid type: integer `3`, expected a string"})"},
      {"voice.set_voice", "{}", R"({"code":"invalid_args","message":"missing field `voice`"})"},
      {"voice.set_voice", R"({"voice":"a","speed":1})",
       R"({"code":"invalid_args","message":"unknown field `speed`, expected `voice`"})"},
      {"voice.set_session_active", R"({"active":1})",
       R"({"code":"invalid_args","message":"invalid type: integer `1`, expected a boolean"})"},
      {"voice.set_desktop_capture_active", R"({"on":true})",
       R"({"code":"invalid_args","message":"unknown field `on`, expected `active`"})"},
      {"voice.speak_test", R"({"text":"hi"})", R"({"code":"invalid_args","message":"missing field `lang`"})"},
      {"voice.speak_test", R"({"text":"hi","lang":"en","voice":"x"})",
       R"({"code":"invalid_args","message":"unknown field `voice`, expected `text` or `lang`"})"},
      {"voice.set_enabled", "{}", R"({"code":"invalid_args","message":"missing field `enabled`"})"},
      {"voice.set_passthrough", R"({"enabled":"yes"})",
       R"({"code":"invalid_args","message":"invalid type: string \"yes\", expected a boolean"})"},
      {"voice.set_output_language", R"({"lang":"en"})",
       R"({"code":"invalid_args","message":"unknown field `lang`, expected `language`"})"},
      {"voice.status", R"({"verbose":true})",
       R"({"code":"invalid_args","message":"unknown field `verbose`: this operation takes no arguments"})"},
      {"voice.install_driver", "[]",
       R"({"code":"invalid_args","message":"arguments must be a JSON object, not an array"})"},
  });
  // None of these started the voice-out service.
  EXPECT_EQ(engine->synth()->voice_out(), nullptr);
}

TEST_F(VoiceOps, SwitchesAndChoicesReachTheStatusAndThePreferences) {
  expect_replies({
      {"voice.set_monitor", R"({"enabled":true})", "true"},
      {"voice.set_passthrough", R"({"enabled":true})", "true"},
      {"voice.set_output_language", R"({"language":" de-DE "})", "true"},
      {"voice.set_voice", R"({"voice":"aria"})", "true"},
      {"voice.set_device", R"({"device":"Kavrel Virtual Audio Cable"})", "true"},
      {"voice.set_use_my_voice", R"({"enabled":true})", "true"},
      {"voice.set_session_active", R"({"active":true})", "true"},
      {"voice.set_desktop_capture_active", R"({"active":true})", "true"},
      {"voice.set_user_output", R"({"device":"Headset"})", "true"},
  });
  Value s = status();
  EXPECT_EQ(s["monitor_enabled"], true);
  EXPECT_EQ(s["passthrough"], true);
  EXPECT_EQ(s["output_language"], "de");
  EXPECT_EQ(s["voice"], "aria");
  EXPECT_EQ(s["device"], "Kavrel Virtual Audio Cable");
  EXPECT_EQ(s["use_my_voice"], true);
  EXPECT_EQ(s["enabled"], false);
  Value p = prefs();
  EXPECT_EQ(p["monitor"], true) << p.dump();
  EXPECT_EQ(p["passthrough"], true);
  EXPECT_EQ(p["output_language"], "de");
  EXPECT_EQ(p["voice"], "aria");
  EXPECT_EQ(p["device"], "Kavrel Virtual Audio Cable");
  EXPECT_EQ(p["use_my_voice"], true);

  // A language voice out cannot speak is refused and the previous one stays.
  EXPECT_EQ(call("voice.set_output_language", R"({"language":"tlh"})"),
            invalid("voice output cannot speak 'tlh'"));
  EXPECT_EQ(status()["output_language"], "de");

  // Off and cleared again: the monitor ignores a device given with false, null clears the
  // language and the device, an empty voice is the default one.
  expect_replies({
      {"voice.set_monitor", R"({"enabled":false,"device":"X"})", "true"},
      {"voice.set_output_language", R"({"language":null})", "true"},
      {"voice.set_device", R"({"device":null})", "true"},
      {"voice.set_voice", R"({"voice":""})", "true"},
      {"voice.set_use_my_voice", R"({"enabled":false})", "true"},
      {"voice.set_user_output", R"({"device":""})", "true"},
  });
  s = status();
  EXPECT_EQ(s["monitor_enabled"], false);
  EXPECT_EQ(s["output_language"], nullptr);
  EXPECT_EQ(s["device"], nullptr);
  EXPECT_EQ(s["use_my_voice"], false);
  EXPECT_EQ(prefs()["monitor"], false);
  EXPECT_EQ(prefs()["use_my_voice"], false);
  // The user output is kept in memory only; an empty name is none.
  EXPECT_EQ(engine->synth()->voice_out()->state().user_output.get(), std::nullopt);
  EXPECT_TRUE(engine->synth()->voice_out()->state().desktop_capture_active.load());
}

TEST_F(VoiceOps, TheSpokenTestNeedsVoiceOutOnAndTheEngineAsPlayer) {
  EXPECT_EQ(call("voice.speak_test", R"({"text":"hello","lang":"en"})"),
            R"({"code":"engine","message":"voice-out is disabled"})");
  EXPECT_EQ(call("voice.flush"), "true");
  EXPECT_EQ(call("voice.clear_my_voice"), "true");  // nothing learned: still true

  auto hosted = make_engine(/*voice_output_host=*/true);
  EXPECT_EQ(call_on(hosted, "voice.set_enabled", R"({"enabled":true})"),
            R"({"code":"engine","message":"the host plays synthesis (voice_output: host): use tts.set_residency"})");
  EXPECT_EQ(call_on(hosted, "voice.speak_test", R"({"text":"hello","lang":"en"})"),
            R"({"code":"engine","message":"the host plays synthesis (voice_output: host): use tts.synthesize"})");
  EXPECT_EQ(Value::parse(call_on(hosted, "voice.status", "null"))["enabled"], false);
  // Switching off starts no set-up.
  EXPECT_EQ(call("voice.set_enabled", R"({"enabled":false})"), R"({"enabled":false})");
  EXPECT_EQ(engine->voice_setup()->current(), nullptr);
}

TEST_F(VoiceOps, OutputDevicesOfferTheCablesWithTheirMicrophones) {
  host->add_device(device("speakers", "Speakers", false));
  host->add_device(device("cable", "Kavrel Virtual Audio Cable", false));
  host->add_device(device("cable-mic", "Kavrel Virtual Audio Cable Microphone", true));
  host->add_device(device("mic", "USB Mic", true));
  host->set_defaults("mic", "speakers");
  const Value devices = Value::parse(call("voice.output_devices"));
  ASSERT_TRUE(devices.is_array()) << devices.dump();
  ASSERT_FALSE(devices.empty());
  const Value& cable = devices[0];
  EXPECT_EQ(cable["name"], "Kavrel Virtual Audio Cable");
  EXPECT_EQ(cable["kind"], "kavrel");
  EXPECT_EQ(cable["is_default"], false);
  EXPECT_EQ(cable["mic_present"], cable["mic_name"].is_string()) << devices.dump();
  for (const auto& d : devices) EXPECT_NE(d["kind"], "physical") << devices.dump();
  EXPECT_EQ(status()["cable_present"], true);
}

// The keys of a reply object, in the order they reach the host.
std::string keys_of(const Value& reply) {
  std::string out;
  for (const auto& [key, value] : reply.items()) out += (out.empty() ? "" : ",") + key;
  return out;
}

TEST_F(VoiceOps, RepliesCarryEveryKeyOfTheirRecord) {
  const struct {
    const char* op;
    const char* keys;
  } cases[] = {
      {"voice.status",
       "cable_present,device,enabled,engine,last_error,learning_phase,learning_progress,missing,missing_bytes,"
       "monitor_enabled,monitor_suppressed,my_voice_ready,output_language,passthrough,passthrough_fed_ms,"
       "passthrough_played_ms,presynth_hits,presynth_misses,skipped,speed,spoken,streamed_clips,use_my_voice,voice"},
      {"voice.diagnostics",
       "audio_ms_total,enabled,engine,engine_state,lm_tok_per_s,lm_tokens_total,monitor_enabled,my_voice_ready,"
       "ode_avg_ms,presynth_hits,presynth_misses,retirements,rtf,runaways,skipped,speed,spoken,streamed_clips,"
       "synth_avg_ms,synth_clips,target_kind,use_my_voice,voice_kind"},
      {"voice.readiness", "free_mb,needed_mb,reason,total_mb,verdict"},
      {"voice.setup_status", "error,overall,phase,seq,steps"},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_of(Value::parse(call(c.op))), c.keys) << c.op;
  const Value s = status();
  // The download size is fixed per "missing" value.
  const std::string missing = s["missing"];
  const std::uint64_t bytes = s["missing_bytes"];
  EXPECT_EQ(bytes, missing == "nothing" ? 0U
                   : missing == "models" ? 1918894080U
                   : missing == "runtime" ? 63963136U
                                          : 1982857216U)
      << missing;
}

TEST_F(VoiceOps, DiagnosticsAndReadinessBeforeAnySynthesis) {
  const Value d = Value::parse(call("voice.diagnostics"));
  EXPECT_EQ(d["rtf"], 0) << d.dump();
  EXPECT_EQ(d["synth_avg_ms"], 0);
  EXPECT_EQ(d["synth_clips"], 0);
  EXPECT_EQ(d["target_kind"], "automatic");
  EXPECT_EQ(d["enabled"], false);

  const Value r = Value::parse(call("voice.readiness"));
  ASSERT_TRUE(r.contains("verdict")) << r.dump();
  const std::string verdict = r["verdict"];
  EXPECT_TRUE(verdict == "ready" || verdict == "tight" || verdict == "unsupported") << r.dump();
  EXPECT_TRUE(r["needed_mb"] == 1020 || r["needed_mb"] == 1300) << r.dump();
  // This machine has no large graphics card: the synthesis codec cannot run on it.
  if (verdict == "unsupported") {
    EXPECT_EQ(r["reason"], "no_gpu_codec");
  }
  if (verdict == "ready") {
    EXPECT_EQ(r["reason"], nullptr);
  }
}

TEST_F(VoiceOps, SwitchingOnStartsTheSetUpOnceAndARetryStartsItAgain) {
  // The set-up's driver step loads the cable: here into no server at all.
  kavrel::testing::ScopedEnv no_server{"PULSE_SERVER", "unix:" + (tmp.path() / "no-server").string()};
  kavrel::testing::CapturedLog log(log::Level::info);
  EXPECT_EQ(call("voice.set_enabled", R"({"enabled":true})"), R"({"enabled":true})");
  EXPECT_TRUE(log.contains("[TTS] voice-out enabled=true"));
  const auto setup = engine->voice_setup()->current();
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(status()["enabled"], true);
  EXPECT_EQ(prefs()["enabled"], true);

  // The run fails its downloads (this engine has no resource store) and ends.
  setup->wait_idle();
  Value snapshot = Value::parse(call("voice.setup_status"));
  EXPECT_EQ(snapshot["phase"], "failed") << snapshot.dump();
  ASSERT_EQ(snapshot["steps"].size(), 4U);
  EXPECT_EQ(snapshot["steps"][0]["id"], "runtime");
  EXPECT_EQ(snapshot["steps"][2]["id"], "driver");
  EXPECT_EQ(snapshot["steps"][2]["state"], "failed") << snapshot.dump();
  EXPECT_EQ(snapshot["steps"][2]["detail"], "failed");
  const auto seq = snapshot["seq"].get<std::uint64_t>();
  // After a failure the status does not start it again by itself.
  EXPECT_EQ(Value::parse(call("voice.setup_status"))["seq"], seq);

  EXPECT_EQ(call("voice.retry_setup"), "true");
  setup->wait_idle();
  EXPECT_GT(Value::parse(call("voice.setup_status"))["seq"].get<std::uint64_t>(), seq);
  EXPECT_EQ(engine->voice_setup()->current(), setup);  // one set-up host per engine

  EXPECT_EQ(call("voice.speak_test", R"({"text":"hello","lang":"en"})"), "true");
  EXPECT_EQ(call("voice.set_enabled", R"({"enabled":false})"), R"({"enabled":false})");
  EXPECT_EQ(prefs()["enabled"], false);
}

// The virtual microphone of this platform is the cable on the user's own sound server.
TEST_F(VoiceOps, TheDriverIsTheCableOnTheUsersSoundServer) {
  KAVREL_SKIP_UNLESS_DEVELOPMENT_DOORS();
  auto started = kavrel::testing::PulseDaemon::start();
  ASSERT_TRUE(started.has_value()) << started.error();
  auto daemon = std::move(*started);

  // The daemon starts with the cable loaded, as a user who installed it has it.
  const Value loaded = Value::parse(call("voice.driver_status"));
  EXPECT_EQ(loaded.dump(),
            R"({"build":"release","host":{"elevated":false,"hvci":false,"os_build":0,"secure_boot":null,)"
            R"("test_signing":false},"installed":true,"package":null,)"
            R"("verdict":{"trust_test_cert":false,"verdict":"installable"}})");
  EXPECT_EQ(call("voice.install_driver"), R"({"outcome":"already_installed"})");

  ASSERT_TRUE(pa::cable::remove(daemon->server()).has_value());
  EXPECT_EQ(Value::parse(call("voice.driver_status"))["installed"], false);
  {
    kavrel::testing::CapturedLog log(log::Level::info);
    EXPECT_EQ(call("voice.install_driver"), R"({"outcome":"installed"})");
    EXPECT_TRUE(log.contains("[TTS] driver install outcome installed"));
  }
  auto state = pa::cable::state(daemon->server());
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->installed());
  EXPECT_EQ(Value::parse(call("voice.driver_status"))["installed"], true);

  {
    kavrel::testing::ScopedEnv dev{"KAVREL_MIC_ALLOW_TEST_SIGNED", "1"};
    EXPECT_EQ(Value::parse(call("voice.driver_status"))["build"], "dev");
  }
  {
    kavrel::testing::ScopedEnv other{"KAVREL_MIC_ALLOW_TEST_SIGNED", "yes"};
    EXPECT_EQ(Value::parse(call("voice.driver_status"))["build"], "release");
  }

  // Without a sound server the install fails with the server's text, and the status says
  // nothing is installed.
  daemon->stop();
  const Value failed = Value::parse(call("voice.install_driver"));
  EXPECT_EQ(failed["outcome"], "failed") << failed.dump();
  EXPECT_EQ(failed["code"], -1);
  EXPECT_TRUE(failed["detail"].is_string() && !failed["detail"].get<std::string>().empty());
  EXPECT_EQ(Value::parse(call("voice.driver_status"))["installed"], false);
}

}  // namespace
}  // namespace kavrel::ops::voice_ops_test
