// The voice-out operations and the audio operations of voice out through the C interface, on an
// engine of the shipped library with its own data folder and a private PulseAudio daemon: each
// answers from a built service, none that it is not available.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Gives each test its own daemon, data folder and engine. Set-up of voice out runs in the
// background, so a test that reads its result has to wait with setup_ended() first.
class VoiceOperations : public ::testing::Test {
 protected:
  // The daemon is up before the engine is created. A failed assertion leaves the later members
  // null; TearDown still runs then, and resetting null pointers does nothing.
  void SetUp() override {
    auto started = PulseDaemon::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    daemon = std::move(*started);
    sdk = real_sdk();
    ASSERT_TRUE(sdk);
    host = std::make_unique<TestHost>(sdk);
    ASSERT_EQ(host->create(), KAVREL_SDK_OK);
  }
  void TearDown() override {
    host.reset();  // the engine, its voice-out service and worker go first
    daemon.reset();
  }

  // The set-up a switch-on started has ended.
  bool setup_ended() {
    // Asks every 20 ms for at most 60 s. Both "ready" and "failed" count as ended, so true does
    // not mean that the set-up worked; false means a refused call, an answer without output, or
    // the time limit.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto r = host->invoke("voice.setup_status");
      if (r.status != KAVREL_SDK_OK || !r.out) return false;
      const std::string phase = json::parse(*r.out).at("phase");
      if (phase == "ready" || phase == "failed") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The order of these members matters: data_home reads tmp's path, and both are built before
  // SetUp creates the engine, which therefore starts with the new data folder in its environment.
  // On destruction data_home goes before tmp.
  TempDir tmp = *TempDir::create("voice-capi-");
  ScopedEnv data_home{"XDG_DATA_HOME", (tmp.path() / "data").string()};
  std::unique_ptr<PulseDaemon> daemon;
  const SdkApi* sdk = nullptr;
  std::unique_ptr<TestHost> host;
};

TEST_F(VoiceOperations, EveryOperationAnswersFromABuiltService) {
  // The rows run in order on one engine and leave state behind. The checks after the loop read
  // back what voice.set_enabled, voice.set_device and voice.set_output_language stored here, so
  // changing those arguments means changing the checks.
  const struct {
    const char* op;
    const char* args;
  } calls[] = {
      {"voice.status", nullptr},
      {"voice.readiness", nullptr},
      {"voice.set_enabled", R"({"enabled":true})"},
      {"voice.setup_status", nullptr},
      {"voice.driver_status", nullptr},
      {"voice.install_driver", nullptr},
      {"voice.output_devices", nullptr},
      {"voice.set_device", R"({"device":"Kavrel Virtual Audio Cable"})"},
      {"voice.speak_test", R"({"text":"hello","lang":"en"})"},
      {"voice.flush", nullptr},
      {"voice.set_monitor", R"({"enabled":true,"device":null})"},
      {"voice.set_passthrough", R"({"enabled":false})"},
      {"voice.set_output_language", R"({"language":"en"})"},
      {"voice.set_voice", R"({"voice":"default"})"},
      {"voice.set_use_my_voice", R"({"enabled":false})"},
      {"voice.clear_my_voice", nullptr},
      {"voice.diagnostics", nullptr},
      {"voice.set_session_active", R"({"active":false})"},
      {"voice.set_desktop_capture_active", R"({"active":false})"},
      {"voice.set_user_output", R"({"device":""})"},
      {"audio.suppress_input", R"({"mic_ms":100,"desktop_device_ms":0})"},
      {"audio.set_source_policy", R"({"voice_chat":["discord.exe"],"labels":{},"never_capture":[]})"},
  };
  // Only the status counts here; the outputs are not looked at.
  for (const auto& c : calls) {
    auto r = host->invoke(c.op, c.args);
    EXPECT_EQ(r.status, KAVREL_SDK_OK) << c.op << ": " << r.last_error.value_or("");
  }
  // The switch-on in the table began a set-up. It has to end before the retry, and the retry's own
  // set-up has to end before the status is read, or the checks below could see one half done.
  ASSERT_TRUE(setup_ended());
  // The answer is compared as raw JSON text, a bare true rather than an object.
  EXPECT_EQ(host->invoke("voice.retry_setup").out, "true");
  ASSERT_TRUE(setup_ended());

  const json status = json::parse(*host->invoke("voice.status").out);
  EXPECT_EQ(status.at("enabled"), true);
  EXPECT_EQ(status.at("cable_present"), true);
  EXPECT_EQ(status.at("device"), "Kavrel Virtual Audio Cable");
  EXPECT_EQ(status.at("output_language"), "en");
  // The list must not be empty before its first entry is read; that entry has to be the
  // application's own cable, ahead of any other output.
  const json devices = json::parse(*host->invoke("voice.output_devices").out);
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(devices[0].at("kind"), "kavrel") << devices.dump();
  EXPECT_EQ(json::parse(*host->invoke("voice.driver_status").out).at("installed"), true);

  // The engine's clip store is in place beside voice out.
  auto clip = host->invoke("audio.clip_clear");
  EXPECT_EQ(clip.status, KAVREL_SDK_OK) << clip.last_error.value_or("");
  EXPECT_EQ(clip.out, "{}");

  // Switching off is checked as a call of its own, and leaves voice out disabled before TearDown
  // destroys the host.
  EXPECT_EQ(host->invoke("voice.set_enabled", R"({"enabled":false})").status, KAVREL_SDK_OK);
}

}  // namespace
}  // namespace kavrel::testing
