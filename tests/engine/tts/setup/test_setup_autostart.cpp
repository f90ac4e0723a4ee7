#include "engine/tts/setup/setup_autostart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/common/captured_log.h"

namespace kavrel::tts::setup {
namespace {

class ScriptedHost final : public SetupPorts {
 public:
  bool enabled = true;
  std::vector<std::string> missing;
  bool runtime = true;
  bool idle = true;
  std::atomic<int> launches{0};
  std::atomic<int> retries{0};

  bool voice_out_enabled() const override { return enabled; }
  std::vector<std::string> missing_model_files() const override { return missing; }
  bool runtime_present() const override { return runtime; }
  bool service_idle() const override { return idle; }
  void launch_setup(bool user_retry) override {
    ++launches;
    if (user_retry) ++retries;
  }
};

TEST(VoiceOutSetupAutostart, StartsOnlyWhenEveryConditionHolds) {
  struct Case {
    const char* name;
    bool failed_before;
    bool running;
    bool enabled;
    std::vector<std::string> missing;
    bool runtime;
    bool idle;
    bool starts;
  } cases[] = {
      {"model files missing", false, false, true, {"hift.onnx"}, true, true, true},
      {"only the runtime library missing", false, false, true, {}, false, true, true},
      {"nothing missing", false, false, true, {}, true, true, false},
      {"voice out off", false, false, false, {"hift.onnx"}, false, true, false},
      {"last set-up failed", true, false, true, {"hift.onnx"}, false, true, false},
      {"a set-up is running", false, true, true, {"hift.onnx"}, false, true, false},
      {"service busy", false, false, true, {"hift.onnx"}, false, false, false},
  };
  for (const auto& c : cases) {
    SetupCell state;
    state.last_failed = c.failed_before;
    state.running = c.running;
    ScriptedHost host;
    host.enabled = c.enabled;
    host.missing = c.missing;
    host.runtime = c.runtime;
    host.idle = c.idle;
    testing::CapturedLog log(log::Level::info);
    start_if_files_missing(state, host);
    EXPECT_EQ(host.launches.load(), c.starts ? 1 : 0) << c.name;
    EXPECT_EQ(host.retries.load(), 0) << c.name;
    EXPECT_EQ(log.contains("[TTS] voice-out is on but its files are missing; starting the setup"), c.starts)
        << c.name;
    EXPECT_EQ(state.running.load(), c.starts || c.running) << c.name;
  }
}

TEST(VoiceOutSetupAutostart, AFailedSetupIsNeverRestartedByTheCheck) {
  SetupCell state;
  state.last_failed = true;
  ScriptedHost host;
  host.runtime = false;
  for (int i = 0; i < 5; ++i) start_if_files_missing(state, host);
  EXPECT_EQ(host.launches.load(), 0);
  // The host's explicit retry still runs it.
  EXPECT_TRUE(start(state, host, /*user_retry=*/true));
  EXPECT_EQ(host.retries.load(), 1);
}

TEST(VoiceOutSetupAutostart, ConcurrentChecksStartOneSetup) {
  SetupCell state;
  ScriptedHost host;
  host.runtime = false;
  std::vector<std::thread> checks;
  for (int i = 0; i < 8; ++i) checks.emplace_back([&] { start_if_files_missing(state, host); });
  for (auto& t : checks) t.join();
  EXPECT_EQ(host.launches.load(), 1);
  // While it runs, further checks start nothing.
  start_if_files_missing(state, host);
  EXPECT_EQ(host.launches.load(), 1);
  // Once the task has ended (it clears the flag), the next check may start one again.
  state.running = false;
  start_if_files_missing(state, host);
  EXPECT_EQ(host.launches.load(), 2);
}

}  // namespace
}  // namespace kavrel::tts::setup
