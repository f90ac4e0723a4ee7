// The reconcile driving the real capture code over a scripted host: a device
// that disappears mid-capture, comes back, and a requested device that is our
// own cable.

#include "engine/audio/devices/capture_link.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/engine/audio/devices/devices_fixture.h"

namespace kavrel::audio::devices {
namespace {

using namespace devtest;
using namespace std::chrono_literals;
using K = capture::CaptureError::Kind;

// The default input is the built-in microphone, so a fallback from USB Mic has a different device
// to land on. The cable is listed too, which lets the tests show that it is neither suggested nor
// accepted. The formats and rates differ, so a switch also changes the stream's configuration.
std::shared_ptr<pa::FakeHost> three_mic_machine() {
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
  // For stream and device-layer errors the reason is read from the text: the words "access denied"
  // match in any case, the hexadecimal code just as written. The remaining errors get their reason
  // from their kind, so no wording can change it. A monitor as default means there is no usable
  // microphone, while our own cable would feed our output back in.
  const Case cases[] = {
      {capture::CaptureError::stream_start("Failed: 0x80070005"), "access_denied"},
      {capture::CaptureError::stream_start("ACCESS DENIED by the server"), "access_denied"},
      {capture::CaptureError::stream_start("0X80070005"), "error"},  // the code counts only as written
      {capture::CaptureError::device_layer("Access is denied."), "access_denied"},
      {capture::CaptureError::stream_start("Connection terminated"), "error"},
      {capture::CaptureError::access_denied(), "access_denied"},
      {capture::CaptureError::default_is_monitor("Monitor of Speakers"), "no_microphone"},
      {capture::CaptureError::own_virtual_mic(std::string(pa::kCableName)), "self_loop"},
      {capture::CaptureError::own_virtual_output("Kavrel Voice Out"), "error"},
      {capture::CaptureError::not_found(), "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(capture::capture_failure_reason(c.error), c.reason) << c.error.message();

  // A server that refuses this client is an access denial whatever its words.
  const auto refused = capture::stream_start_error({pa::LayerError::Kind::AccessDenied, "Access forbidden"});
  // The text "Access forbidden" holds none of the matched phrases, so stream_start_error has to
  // carry the layer's AccessDenied kind over for this to pass.
  EXPECT_EQ(capture::capture_failure_reason(refused), "access_denied");
}

TEST(CaptureLink, DefaultFormatFailuresBecomeDeviceLayerErrors) {
  using LK = pa::LayerError::Kind;
  const std::pair<pa::LayerError, std::string> cases[] = {
      {{LK::DeviceNotAvailable, "gone"},
       "The requested device is no longer available. For example, it has been unplugged."},
      {{LK::ConfigNotSupported, "x"}, "The requested stream type is not supported by the device."},
      {{LK::BackendUnavailable, "Connection refused"}, "A backend-specific error has occurred: Connection refused"},
  };
  // The layer's own text survives for the backend error alone. "gone" and "x" are replaced by
  // fixed sentences, and all three end up under the same kind, so the detail is what tells them
  // apart.
  for (const auto& [error, detail] : cases) {
    const auto converted = default_config_error(error);
    EXPECT_EQ(converted.kind, K::DeviceLayer);
    EXPECT_EQ(converted.detail, detail);
  }
}

TEST(CaptureLink, UnpluggedMicrophoneFallsBackAndReturns) {
  auto host = three_mic_machine();
  capture::CaptureStreams streams(host, capture::new_stream_buffers());
  ASSERT_TRUE(capture::start_microphone(streams, "USB Mic"));
  // A view over the same streams that the reconcile switches, used here to read the state from
  // outside.
  StreamsMicCapture mic(streams);
  RecordingSink sink;
  const Instant t0 = Clock::now();
  auto reconcile = device_services(host).make_reconcile(true, false, t0);
  const capture::DevicePreferences wanted{"USB Mic", std::nullopt};

  // A pass over a healthy capture must stay silent. This also makes sure that the single restored
  // event counted below comes from the unplugging.
  reconcile->run(streams, wanted, &sink, t0);
  EXPECT_TRUE(sink.events().empty());

  host->remove_device("usb");  // the stream fails mid-capture
  // Read without waiting: the scripted host fails the open stream inside remove_device. If that
  // became asynchronous, this line and the pass after it would race.
  ASSERT_TRUE(mic.mic_down());
  reconcile->run(streams, wanted, &sink, t0 + 1s);
  EXPECT_EQ(mic.mic_device(), "Built-in Mic");
  EXPECT_FALSE(mic.mic_down());
  ASSERT_EQ(sink.named("audio-stream-restored").size(), 1u);
  EXPECT_EQ(sink.named("audio-stream-restored")[0].payload["fallback"], true);

  host->add_device(input("usb", "USB Mic", pa::SampleFormat::F32, 48000));
  // The argument is the time at which the check becomes due, with the settling delay already
  // added. Running at exactly that instant is enough, since a check is due at its time and not
  // just after it.
  reconcile->on_device_change(t0 + 3s + kAfterDeviceChange);
  reconcile->run(streams, wanted, &sink, t0 + 3s + kAfterDeviceChange);
  EXPECT_EQ(mic.mic_device(), "USB Mic");
  // The switch back has to open one stream on the USB device and close the fallback's stream. A
  // stream left open on the built-in microphone would keep that device recording.
  EXPECT_EQ(host->open_streams("usb").size(), 1u);
  EXPECT_TRUE(host->open_streams("builtin").empty());
}

TEST(CaptureLink, OwnCableAsMicrophoneIsRefusedAsASelfLoop) {
  auto host = three_mic_machine();
  host->remove_device("builtin");
  host->set_defaults("cable", "");
  capture::CaptureStreams streams(host, capture::new_stream_buffers());
  StreamsMicCapture mic(streams);
  const auto view = capture_device_view(streams);
  host->add_device(input("usb", "USB Mic", pa::SampleFormat::F32, 48000));
  RecordingSink sink;
  ReconcileState state;
  state.mic_lane_on = true;
  // The state is built by hand here, so the lane has to be switched on and a check time set. The
  // pass below uses this same instant and is therefore due.
  state.next_check = Clock::now();
  // Passes the cable by name as the requested microphone. The real capture code refuses it, and
  // the refusal travels back through StreamsMicCapture as a switch failure with its reason.
  device_reconcile::reconcile(state, mic, view, std::string(pa::kCableName), std::nullopt, &sink, *state.next_check);
  const auto unavailable = sink.named("audio-stream-unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].payload["reason"], "self_loop");
  // isDefault is false because the default input is the cable itself, which can't be offered as a
  // cure for a self-loop.
  EXPECT_EQ(unavailable[0].payload["suggested"], (json::Value{{"isDefault", false}, {"name", "USB Mic"}}));
  // A refusal counts as a failed switch like others do, so a retry time is set and the next
  // attempt waits for it.
  EXPECT_TRUE(state.retry_at);
}

TEST(CaptureLink, ProbeOnlyDiagnosisReportsNothingAndEnds) {
  auto host = three_mic_machine();
  auto sink = std::make_shared<RecordingSink>();
  auto flag = [](bool v) { return std::make_shared<std::atomic<bool>>(v); };
  // The flags are shared atomics, so diagnose can change them although d is const, and the checks
  // below read the same objects.
  const capture::MicDiagnosis d{"USB Mic", flag(false), flag(true), flag(false), sink, false};
  device_services(host).diagnose(d);
  EXPECT_FALSE(d.running->load());
  EXPECT_FALSE(d.warned->load());
  EXPECT_TRUE(sink->events().empty());
  // Here the default is a physical microphone, so it is suggested and marked as the default,
  // although USB Mic was added first.
  EXPECT_EQ(device_services(host).suggest_microphone(), (json::Value{{"isDefault", true}, {"name", "Built-in Mic"}}));
}

}  // namespace
}  // namespace kavrel::audio::devices

namespace kavrel::audio::devices {
namespace {

// Polls f every 5 ms until it holds or the limit passes. f runs many times on the test's thread,
// so it should be cheap and free of side effects.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& f) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return f();
}

// The whole road: the audio capture thread with these services, a microphone unplugged while it
// captures, and plugged back.
TEST(CaptureLink, AudioThreadFollowsAnUnpluggedMicrophoneAndItsReturn) {
  auto host = three_mic_machine();
  auto sink = std::make_shared<RecordingSink>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<capture::StartReply> started;
  capture::AudioThreadInput in;
  // Called on the audio thread. It holds started by reference, so the promise must outlive that
  // thread, and a second call would throw because a promise takes one value.
  in.reply = [&started](capture::StartReply r) {
    started.set_value(std::move(r));
    return true;
  };
  in.desktop_enabled = false;
  in.preferences.mic = "USB Mic";
  in.emitter = sink;
  in.stop = stop;
  // The thread gets the same host that the test changes below, so removing and adding devices here
  // reaches a live capture.
  in.device_layer = host;
  // A short tick keeps the test quick. The reconcile's own delays are not scaled by it and run in
  // real time.
  in.tick = 5ms;
  in.services = device_services(host);
  // The input is moved into the thread and then moved on into the capture loop, which is why the
  // lambda is mutable. in must not be used after this.
  std::thread thread([in = std::move(in)]() mutable { capture::run_audio_thread(std::move(in)); });
  // Blocks until the thread has replied, so the microphone's start is settled before the device is
  // pulled.
  auto reply = started.get_future().get();
  ASSERT_TRUE(reply);
  const capture::AudioCaptureHandle handle = reply->handle;
  EXPECT_EQ(handle.current_mic_device_name(), "USB Mic");

  host->remove_device("usb");
  // Five seconds is a ceiling, not a delay: within returns as soon as the condition holds.
  EXPECT_TRUE(within(5s, [&] { return handle.current_mic_device_name() == "Built-in Mic"; }));
  // Waited for separately, because the new device name can become visible before its event has
  // been emitted.
  EXPECT_TRUE(within(5s, [&] { return sink->named("audio-stream-restored").size() == 1; }));
  EXPECT_EQ(sink->named("audio-stream-restored")[0].payload["fallback"], true);

  host->add_device(input("usb", "USB Mic", pa::SampleFormat::F32, 48000));
  EXPECT_TRUE(within(5s, [&] { return handle.current_mic_device_name() == "USB Mic"; }));
  EXPECT_TRUE(sink->named("audio-stream-unavailable").empty());

  // The flag has to be set before the join, or the loop would not be told to end. The join also
  // keeps started alive for as long as the thread may refer to it.
  stop->store(true);
  thread.join();
}

}  // namespace
}  // namespace kavrel::audio::devices
