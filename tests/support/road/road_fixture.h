#pragma once
// What the road tests build around the real engine library: a scratch home whose data folder the
// engine reads, a private PulseAudio daemon with the player's headset, and a host over the library
// signed in to the stand-in started in this process (the home and the headset are
// road_support.h's, which the benchmarks share).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/road/road_support.h"

namespace kavrel::testing {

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
  // espeak-ng speech of `text` at 16 kHz, as a lane is fed it: a third of a second of quiet, the
  // speech, then `after` of quiet. Made in a scratch folder of the test's own; a failure to make it
  // fails the test and gives the quiet alone.
  std::vector<float> spoken(const std::string& text, std::chrono::milliseconds after = std::chrono::milliseconds{0});

  std::unique_ptr<PulseDaemon> pulse;
  const SdkApi* sdk = nullptr;
  std::unique_ptr<TestHost> host;
  std::optional<devcloud::testing::DevcloudHandle> cloud;
  // Set by a test that started a session with "session.start"; TearDown stops it.
  bool session_running = false;

 private:
  std::optional<TempDir> speech_dir_;
  int speech_made_ = 0;
};

}  // namespace kavrel::testing
