// The device side on a private PulseAudio daemon: the snapshot and the name
// rule over its real devices, change notices from module loads, and the audio
// capture thread following a microphone whose module is unloaded and loaded
// again.

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "engine/audio/devices/capture_link.h"
#include "engine/audio/devices/device_snapshot.h"
#include "engine/audio/devices/device_watch.h"
#include "platform/audio/pulse_host.h"
#include "tests/engine/audio/devices/devices_fixture.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace kavrel::audio::devices {
namespace {

using namespace devtest;
using namespace std::chrono_literals;
using kavrel::testing::PulseDaemon;

bool met_within(std::chrono::milliseconds limit, const std::function<bool()>& f) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

class DevicesOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PulseDaemon::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    daemon_ = std::move(*started);
    host_ = pa::make_pulse_host(daemon_->server());
  }
  std::expected<std::uint32_t, std::string> microphone(const std::string& id, const std::string& description) {
    return daemon_->load_module("module-null-source", {"source_name=" + id, "description=" + description});
  }

  std::unique_ptr<PulseDaemon> daemon_;
  std::shared_ptr<pa::Host> host_;
};

TEST_F(DevicesOnPulse, SnapshotAndNameRuleOverTheDaemonsDevices) {
  ASSERT_TRUE(microphone("builtin_mic", "Built-in-Mic"));
  ASSERT_TRUE(daemon_->pactl({"set-default-source", "builtin_mic"}));
  const auto snap = snapshot(*host_);
  EXPECT_EQ(snap.default_input, "Built-in-Mic");
  EXPECT_EQ(snap.default_output, "Game");
  EXPECT_NE(std::ranges::find(snap.outputs, "Game"), snap.outputs.end());
  const auto kind = capture_device_kind();
  std::map<std::string, std::string> kinds;
  for (const auto& name : snap.inputs) kinds[name] = kind(name);
  EXPECT_EQ(kinds["Built-in-Mic"], "physical");
  EXPECT_EQ(kinds["Monitor of Game"], "monitor");
  EXPECT_EQ(kinds[std::string(pa::kCableName)], "kavrel-cable");
  // Only the physical input is ever suggested as a microphone.
  EXPECT_EQ(device_reconcile::suggest_microphone(DeviceView{host_, kind}, std::nullopt),
            (SuggestedDevice{"Built-in-Mic", true}));
}

TEST_F(DevicesOnPulse, ModuleLoadsAndUnloadsAreChanges) {
  DeviceWatch watch(host_);
  ASSERT_TRUE(met_within(5s, [&] { return watch.watching(); }));
  auto rx = watch.subscribe();
  auto module = microphone("usb_mic", "USB-Mic");
  ASSERT_TRUE(module);
  EXPECT_TRUE(met_within(5s, [&] { return device_watch::take_change(rx); }));
  ASSERT_TRUE(daemon_->unload_module(*module));
  EXPECT_TRUE(met_within(5s, [&] { return device_watch::take_change(rx); }));
}

TEST_F(DevicesOnPulse, AudioThreadFollowsAMicrophoneThatIsUnpluggedAndPluggedBack) {
  auto usb = microphone("usb_mic", "USB-Mic");
  ASSERT_TRUE(usb);
  ASSERT_TRUE(microphone("builtin_mic", "Built-in-Mic"));
  ASSERT_TRUE(daemon_->pactl({"set-default-source", "builtin_mic"}));

  auto sink = std::make_shared<RecordingSink>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<capture::StartReply> started;
  capture::AudioThreadInput in;
  in.reply = [&started](capture::StartReply r) {
    started.set_value(std::move(r));
    return true;
  };
  in.desktop_enabled = false;
  in.preferences.mic = "USB-Mic";
  in.emitter = sink;
  in.stop = stop;
  in.device_layer = host_;
  in.services = device_services(host_);
  std::thread thread([in = std::move(in)]() mutable { capture::run_audio_thread(std::move(in)); });
  auto reply = started.get_future().get();
  ASSERT_TRUE(reply) << reply.error();
  const capture::AudioCaptureHandle handle = reply->handle;
  EXPECT_EQ(handle.current_mic_device_name(), "USB-Mic");

  ASSERT_TRUE(daemon_->unload_module(*usb));
  EXPECT_TRUE(met_within(10s, [&] { return handle.current_mic_device_name() == "Built-in-Mic"; }));
  EXPECT_TRUE(met_within(5s, [&] { return !sink->named("audio-stream-restored").empty(); }));
  EXPECT_EQ(sink->named("audio-stream-restored")[0].payload["fallback"], true);

  ASSERT_TRUE(microphone("usb_mic", "USB-Mic"));
  EXPECT_TRUE(met_within(10s, [&] { return handle.current_mic_device_name() == "USB-Mic"; }));
  EXPECT_TRUE(sink->named("audio-stream-unavailable").empty());

  stop->store(true);
  thread.join();
}

}  // namespace
}  // namespace kavrel::audio::devices
