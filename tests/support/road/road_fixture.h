#pragma once
// What the road tests build around the real engine library: a scratch home whose data folder the
// engine reads, a private PulseAudio daemon with the player's headset, and a host over the library
// signed in to the stand-in started in this process.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace kavrel::testing {

// A scratch folder whose "data" folder is XDG_DATA_HOME while this lives. The engine reads where its
// files lie once per process, so the tests of a suite that share a process share one.
class RoadHome {
 public:
  explicit RoadHome(TempDir dir);

  const std::filesystem::path& path() const { return dir_.path(); }
  // What XDG_DATA_HOME names: path()/data (install_road_models fills it).
  std::filesystem::path data_home() const { return path() / "data"; }

 private:
  TempDir dir_;
  ScopedEnv data_home_;
};

// The player's headset on `pulse`: the null sink "headset", whose monitor remapped into the source
// "headset_mic" (a real source to PulseAudio, not a monitor by name) is the default input. Speech
// played into "headset" is the player's.
std::expected<void, std::string> add_headset(const PulseDaemon& pulse);

// A road test's peers. TearDown prints what the host recorded (and the daemon's log) when the test
// failed or KAVREL_ROAD_DUMP is set, stops a "session.start" session still running, then drops the
// host, the stand-in and the daemon, in that order.
class RoadTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // `sdk` and `host` over the real engine library; the engine is not created yet.
  void open_host();
  // The host's engine created and signed in as the player "player-1" to a stand-in started in this
  // process, `cloud`.
  void sign_in_player();
  // A private PulseAudio daemon in `pulse`, with the player's headset when `headset`.
  void start_pulse(bool headset);

  std::unique_ptr<PulseDaemon> pulse;
  const SdkApi* sdk = nullptr;
  std::unique_ptr<TestHost> host;
  std::optional<devcloud::testing::DevcloudHandle> cloud;
  // Set by a test that started a session with "session.start"; TearDown stops it.
  bool session_running = false;
};

}  // namespace kavrel::testing
