// The capture handle and its commands, the device-name rules, and the start,
// switch and stop of the microphone and the desktop on the scripted host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "core/log/log.h"
#include "engine/audio/capture/audio_thread.h"
#include "engine/audio/capture/capture.h"
#include "engine/audio/capture/desktop_capture.h"
#include "platform/audio/fake_host.h"
#include "tests/engine/audio/capture/fake_devices.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::audio::capture {
namespace {

namespace pa = platform::audio;
using testing::CapturedLog;

TEST(CaptureError, Texts) {
  const struct {
    CaptureError error;
    const char* text;
  } cases[] = {
      {CaptureError::stream_start("busy"), "Failed to start audio stream: busy"},
      {CaptureError::not_found(), "Audio device not found"},
      {CaptureError::own_virtual_mic("Kavrel Virtual Audio Cable"),
       "'Kavrel Virtual Audio Cable' is Kavrel's own virtual microphone. Selecting it as the input would make "
       "Kavrel transcribe its own voice output. Choose your real microphone instead."},
      {CaptureError::unsupported_format(pa::SampleFormat::I24), "Unsupported sample format: i24"},
      {CaptureError::device_layer("no server"), "Audio device layer error: no server"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  EXPECT_TRUE(CaptureError::default_is_monitor("Stereo Mix").message().starts_with("Default input device 'Stereo Mix' monitors"));
}

TEST(CaptureError, RefinesAccessDenied) {
  using K = CaptureError::Kind;
  EXPECT_EQ(refine_access_denied(CaptureError::stream_start("Error 0x80070005")).kind, K::MicrophoneAccessDenied);
  EXPECT_EQ(refine_access_denied(CaptureError::stream_start("ACCESS DENIED by server")).kind, K::MicrophoneAccessDenied);
  EXPECT_EQ(refine_access_denied(CaptureError::stream_start("Access is denied.")).kind, K::MicrophoneAccessDenied);
  EXPECT_EQ(refine_access_denied(CaptureError::stream_start("device busy")).kind, K::StreamStart);
  // Only stream starts are refined.
  EXPECT_EQ(refine_access_denied(CaptureError::device_layer("access denied")).kind, K::DeviceLayer);
  // A refusal by the server counts even when its message does not say so.
  EXPECT_TRUE(mentions_access_denied(stream_start_error({pa::LayerError::Kind::AccessDenied, "refused"}).detail));
}

TEST(DeviceNames, Classification) {
  const struct {
    const char* name;
    const char* kind;
  } cases[] = {
      {"Built-in Audio Analog Stereo", "physical"},
      {"VoiceMeeter Output (VB-Audio)", "virtual-cable"},
      {"CABLE Output (VB-Audio Virtual Cable)", "virtual-cable"},
      {"What U Hear (Sound Blaster)", "monitor"},
      {"Monitor of Built-in Audio", "monitor"},
      {"Стерео микшер (Realtek)", "monitor"},  // lower-cased beyond ASCII
      {"MIXAGE STÉRÉO", "monitor"},
      {"立体声混音 (Realtek)", "monitor"},
      {"Kavrel Virtual Audio Cable", "kavrel-cable"},
      {"Monitor of KAVREL VIRTUAL AUDIO CABLE", "kavrel-cable"},  // our cable wins over every other rule
  };
  for (const auto& c : cases) EXPECT_EQ(is_virtual_or_loopback_device(c.name), c.kind) << c.name;
  EXPECT_EQ(lower_name("\xff" "AB"), "\xff" "ab");  // malformed bytes are kept
}

TEST(CaptureHandle, CreatedEmptyAndShared) {
  auto h = new_stream_buffers();
  EXPECT_EQ(h.mic_ring->max_len(), 480'000u);
  EXPECT_EQ(h.desktop_ring, h.sources->desktop()->ring);
  EXPECT_FALSE(h.mic_active->load());
  EXPECT_FALSE(h.current_mic_device_name());
  auto copy = h;
  copy.set_mic_device_name("Stereo Mix");
  EXPECT_TRUE(h.mic_is_monitor->load());
  EXPECT_EQ(h.current_mic_device_name(), "Stereo Mix");
  copy.set_mic_device_name(std::nullopt);
  EXPECT_FALSE(h.mic_is_monitor->load());
}

TEST(CaptureHandle, PostsCommands) {
  auto h = new_stream_buffers();
  auto before = h.send_command(FallBackToDeviceLoopback{});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "Audio command channel not initialized");

  auto [tx, rx] = runtime::unbounded_channel<AudioCommand>();
  h.set_command_sender(tx);
  {
    CapturedLog log(log::Level::info);
    ASSERT_TRUE(h.request_mic_switch(std::nullopt));
    EXPECT_TRUE(log.contains("Requesting mic device switch to: default"));
  }
  ASSERT_TRUE(h.request_desktop_switch("Speakers"));
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<SwitchMicDevice>(*first));
  EXPECT_FALSE(std::get<SwitchMicDevice>(*first).device);
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<SwitchDesktopDevice>(*second).device, "Speakers");

  { auto gone = std::move(rx); }
  auto after = h.send_command(DiagnoseMicrophone{});
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().starts_with("Failed to send command: "));
}

TEST(CaptureHandle, SkipsBacklogs) {
  auto h = new_stream_buffers();
  const std::vector<float> ten(10, 0.1f);
  h.mic_ring->lock().push_samples(ten);
  (void)h.mic_ring->lock().take_unread(4);
  h.desktop_ring->lock().push_samples(ten);
  h.sources->game()->ring->lock().push_samples(ten);
  CapturedLog log(log::Level::info);
  EXPECT_EQ(h.skip_mic_backlog(), 6u);
  EXPECT_EQ(h.skip_mic_backlog(), 0u);
  EXPECT_EQ(h.skip_desktop_backlog(), 20u);
  EXPECT_TRUE(log.contains("Mic read position reset to buffer end (0 backlog samples skipped)"));
  EXPECT_TRUE(log.contains("Desktop read positions reset to buffer end (20 backlog samples skipped)"));
  EXPECT_TRUE(h.mic_ring->lock().take_unread(100).empty());
}

// A host with an ordinary microphone, a monitor, our own cable and outputs.
class CaptureOnFakeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<pa::FakeHost>();
    add_input("mic1", "USB Microphone", {2, 48000, pa::SampleFormat::F32, std::nullopt});
    add_input("mic2", "Headset Microphone", {1, 16000, pa::SampleFormat::I16, std::nullopt});
    add_input("mix", "Stereo Mix", {2, 48000, pa::SampleFormat::F32, std::nullopt});
    add_input(std::string(pa::kCableSourceId), std::string(pa::kCableName),
              {1, 48000, pa::SampleFormat::F32, std::nullopt});
    add_input("odd", "Odd Microphone", {1, 48000, pa::SampleFormat::I24, std::nullopt});
    add_output("speakers", "Speakers");
    add_output(std::string(pa::kVoiceOutSinkId), "Kavrel Voice Out");
    add_output(std::string(pa::kCableSinkId), std::string(pa::kCableName));
    host_->set_defaults("mic1", "speakers");
    streams_.emplace(host_, new_stream_buffers());
  }
  void add_input(std::string id, std::string name, pa::StreamConfig config) {
    test::add_input(*host_, std::move(id), std::move(name), config);
  }
  void add_output(const std::string& id, const std::string& name) { test::add_output(*host_, id, name); }
  void push_f32(const std::string& id, const std::vector<float>& samples, std::uint16_t channels) {
    host_->push(id, {samples.data(), samples.size() / channels, channels, pa::SampleFormat::F32, 0});
  }

  std::shared_ptr<pa::FakeHost> host_;
  std::optional<CaptureStreams> streams_;
};

TEST_F(CaptureOnFakeHost, StartsDefaultMicrophoneAndResamplesIntoRing) {
  ASSERT_TRUE(start_microphone(*streams_, std::nullopt));
  const auto& h = streams_->handle;
  EXPECT_TRUE(h.mic_active->load());
  EXPECT_EQ(h.current_mic_device_name(), "USB Microphone");
  ASSERT_EQ(host_->open_streams("mic1").size(), 1u);
  EXPECT_EQ(host_->open_streams("mic1")[0], (pa::StreamConfig{2, 48000, pa::SampleFormat::F32, std::nullopt}));
  // A 440 Hz tone at 0.25 on both channels, 40 ms pushed in blocks of 10 ms.
  std::vector<float> tone(2 * 1920);
  for (std::size_t f = 0; f < 1920; ++f)
    tone[2 * f] = tone[2 * f + 1] = 0.25f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * f / 48000.0));
  for (std::size_t i = 0; i < 4; ++i)
    push_f32("mic1", std::vector<float>(tone.begin() + 2 * 480 * i, tone.begin() + 2 * 480 * (i + 1)), 2);
  // 1,920 frames: one full chunk of 1,024 resampled, the rest waits.
  auto got = h.mic_ring->lock().take_unread(1000);
  ASSERT_EQ(got.size(), 342u);
  // The tone at its level in the last three of its periods.
  float peak = 0.0f;
  for (std::size_t i = got.size() - 110; i < got.size(); ++i) peak = std::max(peak, std::fabs(got[i]));
  EXPECT_NEAR(peak, 0.25f, 0.01f);
}

TEST_F(CaptureOnFakeHost, RefusesMonitorsOwnCableAndUnknownDevices) {
  using K = CaptureError::Kind;
  const struct {
    const char* default_input;
    std::optional<std::string> chosen;
    K kind;
  } cases[] = {
      {"mix", std::nullopt, K::DefaultInputIsMonitor},
      {"kavrel_cable_mic", std::nullopt, K::OwnVirtualMicrophone},
      {"mic1", std::string(pa::kCableName), K::OwnVirtualMicrophone},
      {"mic1", std::string("No Such Microphone"), K::DeviceNotFound},
      {"", std::nullopt, K::DeviceNotFound},
      {"mic1", std::string("Odd Microphone"), K::UnsupportedSampleFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.default_input);
    host_->set_defaults(c.default_input, "speakers");
    auto started = start_microphone(*streams_, c.chosen);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, c.kind);
    EXPECT_FALSE(streams_->mic_stream);
    EXPECT_FALSE(streams_->handle.mic_active->load());
  }
  // The monitor is refused only as the default; chosen by name it opens.
  ASSERT_TRUE(start_microphone(*streams_, std::string("Stereo Mix")));
  EXPECT_TRUE(streams_->handle.mic_is_monitor->load());
}

TEST_F(CaptureOnFakeHost, StartErrorsFromTheLayer) {
  test::add_locked_input(*host_);
  auto started = start_microphone(*streams_, std::string("Locked Microphone"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, CaptureError::Kind::MicrophoneAccessDenied);

  host_->fail_listing(pa::LayerError{pa::LayerError::Kind::BackendUnavailable, "no server"});
  started = start_microphone(*streams_, std::string("USB Microphone"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, CaptureError::Kind::DeviceLayer);
}

TEST_F(CaptureOnFakeHost, SwitchKeepsStreamOnRefusalAndStopsOnFailedStart) {
  ASSERT_TRUE(start_microphone(*streams_, std::nullopt));
  auto refused = switch_microphone(*streams_, std::string("No Such Microphone"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CaptureError::Kind::DeviceNotFound);
  host_->set_defaults("mix", "speakers");
  refused = switch_microphone(*streams_, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CaptureError::Kind::DefaultInputIsMonitor);
  refused = switch_microphone(*streams_, std::string(pa::kCableName));  // found by name, refused all the same
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CaptureError::Kind::OwnVirtualMicrophone);
  EXPECT_EQ(host_->open_streams("mic1").size(), 1u);
  EXPECT_EQ(streams_->handle.current_mic_device_name(), "USB Microphone");

  ASSERT_TRUE(switch_microphone(*streams_, std::string("Headset Microphone")));
  EXPECT_TRUE(host_->open_streams("mic1").empty());
  EXPECT_EQ(host_->open_streams("mic2").size(), 1u);
  EXPECT_EQ(streams_->handle.current_mic_device_name(), "Headset Microphone");

  // Found, but its start fails: the microphone stays stopped.
  auto failed = switch_microphone(*streams_, std::string("Odd Microphone"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(host_->open_streams("mic2").empty());
  EXPECT_FALSE(streams_->handle.mic_active->load());
  EXPECT_FALSE(streams_->handle.current_mic_device_name());
}

TEST_F(CaptureOnFakeHost, StreamErrorRaisesFlagUntilNextStart) {
  ASSERT_TRUE(start_microphone(*streams_, std::nullopt));
  host_->fail_streams("mic1", {pa::LayerError::Kind::DeviceNotAvailable, "gone"});
  EXPECT_TRUE(streams_->handle.mic_stream_error->load());
  ASSERT_TRUE(start_microphone(*streams_, std::nullopt));
  EXPECT_FALSE(streams_->handle.mic_stream_error->load());
}

TEST_F(CaptureOnFakeHost, DesktopCapturesDefaultOutputMonitor) {
  ASSERT_TRUE(start_desktop(*streams_));
  const auto& h = streams_->handle;
  EXPECT_EQ(h.output_device_name->get(), "Monitor of Speakers");
  ASSERT_EQ(host_->open_streams("speakers.monitor").size(), 1u);
  EXPECT_EQ(host_->open_streams("speakers.monitor")[0].sample_rate, 48000u);
  push_f32("speakers.monitor", std::vector<float>(2 * 480, 0.5f), 2);
  EXPECT_EQ(h.desktop_ring->lock().take_unread(1000).size(), 160u);

  // A second start while running changes nothing.
  CapturedLog log(log::Level::warn);
  EXPECT_TRUE(streams_->desktop_capture->start());
  EXPECT_TRUE(log.contains("Desktop audio capture already running"));
  EXPECT_EQ(host_->open_streams("speakers.monitor").size(), 1u);
  const auto switched = switch_desktop_device(*streams_, std::string("Other"));
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().message(), "Desktop audio device switching not supported on this platform");
  EXPECT_EQ(host_->open_streams("speakers.monitor").size(), 1u);
}

// The engine's own sinks are never captured as desktop audio.
TEST_F(CaptureOnFakeHost, DesktopRefusesOwnOutputsAndMissingMonitor) {
  const struct {
    std::string output;
    CaptureError::Kind kind;
  } cases[] = {
      {std::string(pa::kVoiceOutSinkId), CaptureError::Kind::OwnVirtualOutput},
      {std::string(pa::kCableSinkId), CaptureError::Kind::OwnVirtualOutput},
      {"", CaptureError::Kind::DeviceNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    host_->set_defaults("mic1", c.output);
    auto started = start_desktop(*streams_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, c.kind);
    EXPECT_FALSE(streams_->desktop_capture);
    if (!c.output.empty()) {
      EXPECT_TRUE(host_->open_streams(c.output + ".monitor").empty());
    }
  }
}

// Without a default device the capture says why: a sound server that cannot be reached or refused
// this client is named (and a refusal classifies as refused access), a server without devices is not.
TEST_F(CaptureOnFakeHost, AMissingDefaultDeviceNamesTheSoundServersTrouble) {
  const struct {
    std::optional<pa::LayerError> listing;
    std::string message;
    std::string_view reason;
  } cases[] = {
      {pa::LayerError{pa::LayerError::Kind::Other, "cannot reach the sound server: Connection refused"},
       "Audio device layer error: cannot reach the sound server: Connection refused", "error"},
      {pa::LayerError{pa::LayerError::Kind::Other, "cannot reach the sound server: Access denied"},
       "Audio device layer error: cannot reach the sound server: Access denied", "access_denied"},
      {std::nullopt, "Audio device not found", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    host_->fail_listing(c.listing);
    if (!c.listing) host_->set_defaults("", "");
    for (const bool mic : {true, false}) {
      auto started = mic ? start_microphone(*streams_, std::nullopt) : start_desktop(*streams_);
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message(), c.message);
      EXPECT_EQ(capture_failure_reason(started.error()), c.reason);
    }
  }
}

TEST_F(CaptureOnFakeHost, StopReleasesEverythingAndIsSafeWhenNothingRuns) {
  {
    CapturedLog log(log::Level::info);
    stop(*streams_);
    EXPECT_TRUE(log.contains("Stopping audio capture"));
    EXPECT_TRUE(log.contains("Audio capture stopped"));
  }
  ASSERT_TRUE(start_microphone(*streams_, std::string("Stereo Mix")));
  ASSERT_TRUE(start_desktop(*streams_));
  stop(*streams_);
  EXPECT_TRUE(host_->open_streams("mix").empty());
  EXPECT_TRUE(host_->open_streams("speakers.monitor").empty());
  EXPECT_FALSE(streams_->handle.mic_active->load());
  EXPECT_FALSE(streams_->handle.mic_is_monitor->load());
  EXPECT_FALSE(streams_->handle.current_mic_device_name());
  EXPECT_FALSE(streams_->handle.output_device_name->get());
  // Blocks after the stop reach no ring.
  push_f32("speakers.monitor", std::vector<float>(6, 0.5f), 2);
  EXPECT_EQ(streams_->handle.desktop_ring->lock().len(), 0u);
}

}  // namespace
}  // namespace kavrel::audio::capture
