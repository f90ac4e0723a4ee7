// The reconcile driving the real capture code over a scripted host: a device
// that disappears mid-capture, comes back, and a requested device that is our
// own cable.

#include "engine/audio/devices/capture_link.h"

#include <gtest/gtest.h>

#include "tests/engine/audio/devices/devices_fixture.h"

namespace kavrel::audio::devices {
namespace {

using namespace devtest;
using namespace std::chrono_literals;
using K = capture::CaptureError::Kind;

std::shared_ptr<pa::FakeHost> machine() {
  auto host = std::make_shared<pa::FakeHost>();
  host->add_device(input("usb", "USB Mic", pa::SampleFormat::F32, 48000));
  host->add_device(input("builtin", "Built-in Mic", pa::SampleFormat::I16, 44100));
  host->add_device(input("cable", std::string(pa::kCableName), pa::SampleFormat::F32, 48000));
  host->set_defaults("builtin", "");
  return host;
}

TEST(CaptureLink, ReasonsOfCaptureErrors) {
  struct Case {
    capture::CaptureError error;
    std::string_view reason;
  };
  const Case cases[] = {
      {capture::CaptureError::stream_start("Access denied"), "access_denied"},
      {capture::CaptureError::stream_start("Connection terminated"), "error"},
      {capture::CaptureError::device_layer("0x80070005"), "access_denied"},
      {capture::CaptureError::access_denied(), "access_denied"},
      {capture::CaptureError::default_is_monitor("Monitor of Speakers"), "no_microphone"},
      {capture::CaptureError::own_virtual_mic(std::string(pa::kCableName)), "self_loop"},
      {capture::CaptureError::own_virtual_output("Kavrel Voice Out"), "error"},
      {capture::CaptureError::not_found(), "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_failure_reason(c.error), c.reason) << c.error.message();
}

TEST(CaptureLink, UnpluggedMicrophoneFallsBackAndReturns) {
  auto host = machine();
  capture::CaptureStreams streams(host, capture::new_stream_buffers());
  ASSERT_TRUE(capture::start_microphone(streams, "USB Mic"));
  StreamsMicCapture mic(streams);
  const auto view = capture_device_view(streams);
  RecordingSink sink;
  ReconcileState state;
  state.mic_lane_on = true;
  const Instant t0 = Clock::now();
  state.next_check = t0;
  const std::optional<std::string> wanted = "USB Mic";

  device_reconcile::reconcile(state, mic, view, wanted, std::nullopt, &sink, t0);
  EXPECT_TRUE(sink.events().empty());

  host->remove_device("usb");  // the stream fails mid-capture
  ASSERT_TRUE(mic.mic_down());
  device_reconcile::reconcile(state, mic, view, wanted, std::nullopt, &sink, t0 + 1s);
  EXPECT_EQ(mic.mic_device(), "Built-in Mic");
  EXPECT_FALSE(mic.mic_down());
  ASSERT_EQ(sink.named("audio-stream-restored").size(), 1u);
  EXPECT_EQ(sink.named("audio-stream-restored")[0].payload["fallback"], true);

  host->add_device(input("usb", "USB Mic", pa::SampleFormat::F32, 48000));
  device_reconcile::devices_changed(state, t0 + 3s);
  device_reconcile::reconcile(state, mic, view, wanted, std::nullopt, &sink, t0 + 3s + kAfterDeviceChange);
  EXPECT_EQ(mic.mic_device(), "USB Mic");
  EXPECT_EQ(host->open_streams("usb").size(), 1u);
  EXPECT_TRUE(host->open_streams("builtin").empty());
}

TEST(CaptureLink, OwnCableAsMicrophoneIsRefusedAsASelfLoop) {
  auto host = machine();
  host->remove_device("builtin");
  host->set_defaults("cable", "");
  capture::CaptureStreams streams(host, capture::new_stream_buffers());
  StreamsMicCapture mic(streams);
  const auto view = capture_device_view(streams);
  host->add_device(input("usb", "USB Mic", pa::SampleFormat::F32, 48000));
  RecordingSink sink;
  ReconcileState state;
  state.mic_lane_on = true;
  state.next_check = Clock::now();
  device_reconcile::reconcile(state, mic, view, std::string(pa::kCableName), std::nullopt, &sink, *state.next_check);
  const auto unavailable = sink.named("audio-stream-unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].payload["reason"], "self_loop");
  EXPECT_EQ(unavailable[0].payload["suggested"], (json::Value{{"isDefault", false}, {"name", "USB Mic"}}));
  EXPECT_TRUE(state.retry_at);
}

}  // namespace
}  // namespace kavrel::audio::devices
