// The microphone forwarder on a real PulseAudio daemon: a tone played into the
// player's headset (a null sink with a microphone on its monitor) reaches the
// passthrough bed; our own cable's microphone and loopback inputs are never
// captured; an unplugged microphone is closed and reopened when it returns.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "client/voice_out/forward.h"
#include "platform/audio/pulse_host.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace kavrel::client::voice_out {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using Clock = forward::Forwarder::Clock;

class ForwardOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_program("sox") || !test::have_program("paplay")) GTEST_SKIP() << "sox and paplay are needed";
    auto started = kavrel::testing::PulseDaemon::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    daemon_ = std::move(*started);
    ASSERT_TRUE(daemon_->load_module("module-null-sink",
                                     {"sink_name=headset_feed", "sink_properties=device.description=HeadsetFeed"}));
    plug_in();
    host_ = pa::make_pulse_host(daemon_->server());
    tone_ = daemon_->folder() / "tone.wav";
    ASSERT_TRUE(test::run_program(
        {"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", tone_.string(), "synth", "2", "sine", "440", "vol", "0.5"}));
    bed_.bind_output(48000);
    bed_.arm();
  }

  // The headset's microphone: a source over what the headset feed plays.
  void plug_in() {
    auto module = daemon_->load_module("module-remap-source",
                                       {"source_name=headset_mic", "master=headset_feed.monitor",
                                        "source_properties=\"device.description='Headset Microphone'\""});
    ASSERT_TRUE(module) << module.error();
    mic_module_ = *module;
    ASSERT_TRUE(daemon_->pactl({"set-default-source", "headset_mic"}));
  }

  forward::Forwarder make() {
    forward::ForwardDeps deps;
    deps.host = host_;
    deps.configured_mic = [this] {
      std::lock_guard held(lock_);
      return configured_;
    };
    deps.devices_changed = [] { return false; };
    deps.bed = &bed_;
    return forward::Forwarder(std::move(deps), now_);
  }

  // Runs passes of the loop (each 250 ms later on the forwarder's clock) until `done` or 10 s.
  template <class Done>
  bool drive(forward::Forwarder& f, Done done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      now_ += 250ms;
      f.tick(now_);
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The loudest microphone sample the bed hands out while `during` runs, drained as the cable's sink would.
  template <class During>
  float loudest_while(During during) {
    std::atomic<bool> stop{false};
    float loudest = 0.0F;
    std::thread drain([&] {
      std::vector<float> out(480);
      while (!stop.load()) {
        const std::size_t n = bed_.take(out);
        for (std::size_t i = 0; i < n; ++i) loudest = std::max(loudest, std::fabs(out[i]));
        std::this_thread::sleep_for(5ms);
      }
    });
    during();
    stop = true;
    drain.join();
    return loudest;
  }

  std::unique_ptr<kavrel::testing::PulseDaemon> daemon_;
  std::shared_ptr<pa::Host> host_;
  std::filesystem::path tone_;
  std::uint32_t mic_module_ = 0;
  PassthroughBed bed_;
  std::mutex lock_;
  std::optional<std::string> configured_;
  Clock::time_point now_{};
};

TEST_F(ForwardOnPulse, TheHeadsetMicrophoneReachesTheBedAtTheOutputRate) {
  auto forwarder = make();
  ASSERT_TRUE(drive(forwarder, [&] { return forwarder.streaming(); }));
  EXPECT_EQ(forwarder.device(), "Headset Microphone");
  const float before = loudest_while([] { std::this_thread::sleep_for(300ms); });
  EXPECT_LT(before, 0.05F) << "silence before the tone";
  const float during = loudest_while([&] { ASSERT_TRUE(daemon_->play("headset_feed", tone_)); });
  EXPECT_GT(during, 0.4F) << "a 0.5 sine comes through the bed";
  EXPECT_LT(during, 0.6F);
  EXPECT_GT(bed_.counters().pushed_us, 1'000'000U) << "about two seconds of microphone audio were accepted";
}

TEST_F(ForwardOnPulse, OurCableAndLoopbackInputsAreNeverCaptured) {
  struct Case {
    const char* what;
    const char* default_source;
    std::optional<std::string> configured;
  };
  const std::vector<Case> cases = {
      {"our cable's microphone as the default", "kavrel_cable_mic", std::nullopt},
      {"our cable's microphone configured", "kavrel_cable_mic", "Kavrel Virtual Audio Cable"},
      {"a monitor as the default", "game.monitor", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(daemon_->pactl({"set-default-source", c.default_source})) << c.what;
    {
      std::lock_guard held(lock_);
      configured_ = c.configured;
    }
    auto forwarder = make();
    // Long enough for two retries after the 5 s wait.
    for (int i = 0; i < 45; ++i) {
      now_ += 250ms;
      forwarder.tick(now_);
    }
    EXPECT_FALSE(forwarder.streaming()) << c.what;
  }
  // The same monitor chosen in the settings is used as named.
  {
    std::lock_guard held(lock_);
    configured_ = "Monitor of HeadsetFeed";
  }
  auto forwarder = make();
  ASSERT_TRUE(drive(forwarder, [&] { return forwarder.streaming(); }));
  EXPECT_EQ(forwarder.device(), "Monitor of HeadsetFeed");
}

TEST_F(ForwardOnPulse, AnUnpluggedMicrophoneIsClosedAndReopenedWhenItReturns) {
  auto forwarder = make();
  ASSERT_TRUE(drive(forwarder, [&] { return forwarder.streaming(); }));
  ASSERT_TRUE(daemon_->unload_module(mic_module_));
  // The server now falls back to another default (a monitor or our cable): nothing to capture.
  ASSERT_TRUE(drive(forwarder, [&] { return !forwarder.streaming(); }));
  for (int i = 0; i < 30; ++i) {
    now_ += 250ms;
    forwarder.tick(now_);
  }
  EXPECT_FALSE(forwarder.streaming());
  plug_in();
  ASSERT_TRUE(drive(forwarder, [&] { return forwarder.streaming(); }));
  EXPECT_EQ(forwarder.device(), "Headset Microphone");
  const float during = loudest_while([&] { ASSERT_TRUE(daemon_->play("headset_feed", tone_)); });
  EXPECT_GT(during, 0.4F);
}

}  // namespace
}  // namespace kavrel::client::voice_out
