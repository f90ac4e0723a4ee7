// The level monitor and the loopback on a real PulseAudio daemon: a tone
// played into a null sink is the microphone (its monitor), and the loopback's
// output is heard on another sink's monitor.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "client/audio_settings/settings_service.h"
#include "platform/audio/pulse_host.h"
#include "tests/client/audio/audio_test_support.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace kavrel::client::audio {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::RecordingApp;

class AudioOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_program("sox") || !test::have_program("paplay")) GTEST_SKIP() << "sox and paplay are needed";
    auto started = kavrel::testing::PulseDaemon::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    daemon_ = std::move(*started);
    for (const char* sink : {"mic_feed", "loop_out"})
      ASSERT_TRUE(daemon_->load_module("module-null-sink", {std::string("sink_name=") + sink,
                                                             std::string("sink_properties=device.description=") + sink}));
    host_ = pa::make_pulse_host(daemon_->server());
    tone_ = daemon_->folder() / "tone.wav";
    ASSERT_TRUE(test::run_program(
        {"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", tone_.string(), "synth", "3", "sine", "440", "vol", "0.5"}));
    service_ = std::make_unique<AudioSettingsService>(AudioServiceEnv{host_, nullptr});
    service_->set_app_handle(app_);
  }
  void TearDown() override { service_.reset(); }

  // The user-facing name of a device, by the server's id.
  std::string name_of(const std::string& id) {
    auto all = host_->devices();
    if (!all) return {};
    for (const auto& d : *all)
      if (d->id() == id) return d->name();
    return {};
  }
  std::thread play_tone() {
    return std::thread([this] { (void)daemon_->play("mic_feed", tone_); });
  }

  std::unique_ptr<kavrel::testing::PulseDaemon> daemon_;
  std::shared_ptr<pa::Host> host_;
  std::filesystem::path tone_;
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::unique_ptr<AudioSettingsService> service_;
};

TEST_F(AudioOnPulse, TheMeterRisesWithAToneAndFallsAfterIt) {
  const std::string mic = name_of("mic_feed.monitor");
  ASSERT_FALSE(mic.empty());
  service_->restore_device_ids(mic, std::nullopt);
  ASSERT_TRUE(service_->start_level_monitor());
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(service_->level_state()->level.load(), 0.05F) << "silence before the tone";
  auto player = play_tone();
  // A 0.5 sine: rms 0.354, so the level caps at 1 and the peak settles near 0.5.
  EXPECT_TRUE(eventually([&] { return service_->level_state()->level.load() > 0.9F; }, 10s));
  EXPECT_TRUE(eventually([&] {
    const float p = service_->level_state()->peak.load();
    return p > 0.45F && p < 0.55F;
  }, 10s));
  player.join();
  EXPECT_TRUE(eventually([&] { return service_->level_state()->level.load() < 0.05F; }, 10s));
  ASSERT_TRUE(service_->stop_level_monitor());
  EXPECT_FALSE(service_->is_level_monitor_running());
}

TEST_F(AudioOnPulse, TheLoopbackPlaysTheMicrophoneIntoTheChosenOutput) {
  service_->restore_device_ids(name_of("mic_feed.monitor"), name_of("loop_out"));
  auto listener_device = [&]() -> std::shared_ptr<pa::Device> {
    auto inputs = host_->input_devices();
    if (!inputs) return nullptr;
    for (const auto& d : *inputs)
      if (d->id() == "loop_out.monitor") return d;
    return nullptr;
  }();
  ASSERT_NE(listener_device, nullptr);
  std::atomic<float> loudest{0.0F};
  auto listener = listener_device->build_input_stream(
      {1, 48000, pa::SampleFormat::F32, std::nullopt},
      [&](const pa::InputBlock& b) {
        const auto* s = static_cast<const float*>(b.data);
        for (std::size_t i = 0; i < b.frames; ++i)
          if (std::fabs(s[i]) > loudest.load(std::memory_order_relaxed)) loudest.store(std::fabs(s[i]));
      },
      {});
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  ASSERT_TRUE((*listener)->play());

  ASSERT_TRUE(service_->start_loopback());
  ASSERT_TRUE(eventually([&] { return service_->is_loopback_active(); }, 10s));
  EXPECT_EQ(app_->named("loopback-state").front().payload, R"({"active":true})");
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(loudest.load(), 0.05F) << "nothing heard before the tone";
  auto player = play_tone();
  EXPECT_TRUE(eventually([&] { return loudest.load() > 0.3F; }, 10s)) << "the tone comes back on the output";
  player.join();
  ASSERT_TRUE(service_->stop_loopback());
  EXPECT_EQ(app_->named("loopback-state").back().payload, R"({"active":false})");
}

TEST_F(AudioOnPulse, AnUnpluggedMicrophoneEndsTheLoopbackCleanly) {
  auto module = daemon_->load_module("module-null-source", {"source_name=usb_mic", "description=USB-Mic"});
  ASSERT_TRUE(module);
  service_->restore_device_ids(name_of("usb_mic"), name_of("loop_out"));
  ASSERT_TRUE(service_->start_loopback());
  ASSERT_TRUE(eventually([&] { return service_->is_loopback_active(); }, 10s));
  ASSERT_TRUE(daemon_->unload_module(*module));
  EXPECT_TRUE(eventually([&] { return !service_->is_loopback_active(); }, 10s));
  EXPECT_EQ(app_->named("loopback-state").back().payload, R"({"active":false})");
  EXPECT_EQ(service_->stop_loopback().error().text(), "Loopback not active");
}

}  // namespace
}  // namespace kavrel::client::audio
