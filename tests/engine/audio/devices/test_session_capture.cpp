// A session's capture thread as the engine starts it: the start result, the stop when its owner
// goes, a start that fails, and a device layer that hangs during the start.

#include "engine/audio/devices/session_capture.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "tests/support/common/captured_log.h"

#include "tests/engine/audio/devices/devices_fixture.h"

namespace kavrel::audio::devices {
namespace {

using namespace devtest;
using namespace std::chrono_literals;

std::shared_ptr<pa::FakeHost> session_machine() {
  auto host = std::make_shared<pa::FakeHost>();
  host->add_device(input("usb", "USB Mic", pa::SampleFormat::F32, 48000));
  auto speakers = output("speakers", "Speakers");
  speakers.configs = {pa::ConfigRange{2, 48000, 48000, pa::SampleFormat::F32}};
  host->add_device(std::move(speakers));
  auto monitor = input("speakers.monitor", "Monitor of Speakers", pa::SampleFormat::F32, 48000);
  monitor.configs = {pa::ConfigRange{2, 48000, 48000, pa::SampleFormat::F32}};
  monitor.is_monitor = true;
  host->add_device(std::move(monitor));
  host->set_defaults("usb", "speakers");
  return host;
}

TEST(SessionCapture, StartsBothStreamsAndReleasingTheOwnerEndsTheThread) {
  auto host = session_machine();
  auto started = start_session_capture({true, true, std::nullopt, std::nullopt}, nullptr, host);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->mic_running);
  EXPECT_TRUE(started->desktop_running);
  EXPECT_EQ(started->handle.current_mic_device_name(), "USB Mic");
  EXPECT_EQ(host->open_streams("usb").size(), 1u);
  EXPECT_EQ(host->open_streams("speakers.monitor").size(), 1u);
  // The handle's commands reach the running thread.
  EXPECT_TRUE(started->handle.request_mic_switch(std::nullopt));

  const auto stop = started->stop;
  started->owner.reset();  // waits for the thread
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(host->open_streams("usb").empty());
  EXPECT_TRUE(host->open_streams("speakers.monitor").empty());
  EXPECT_FALSE(started->handle.request_mic_switch(std::nullopt)) << "the thread has gone";
}

TEST(SessionCapture, AStartWithNothingToCaptureAnswersTheThreadsError) {
  auto host = session_machine();
  host->set_defaults("", "");
  const struct {
    SessionCaptureRequest request;
    std::string error;
  } cases[] = {
      {{false, false, std::nullopt, std::nullopt}, "No audio source could be started"},
      {{true, false, std::nullopt, std::nullopt}, "Audio device not found"},
  };
  for (const auto& c : cases) {
    auto started = start_session_capture(c.request, nullptr, host);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
  }
  EXPECT_FALSE(start_session_capture({true, true, std::nullopt, std::nullopt}, nullptr, nullptr));
}

// A device layer whose default-input question does not come back until released.
class HangingHost final : public pa::Host {
 public:
  explicit HangingHost(std::shared_ptr<pa::FakeHost> inner) : inner_(std::move(inner)) {}
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  std::string_view name() const override { return "hanging"; }
  std::expected<std::vector<std::shared_ptr<pa::Device>>, pa::LayerError> devices() override { return inner_->devices(); }
  std::expected<std::vector<std::shared_ptr<pa::Device>>, pa::LayerError> input_devices() override {
    return inner_->input_devices();
  }
  std::expected<std::vector<std::shared_ptr<pa::Device>>, pa::LayerError> output_devices() override {
    return inner_->output_devices();
  }
  std::shared_ptr<pa::Device> default_input_device() override {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return released_; });
    return inner_->default_input_device();
  }
  std::shared_ptr<pa::Device> default_output_device() override { return inner_->default_output_device(); }
  std::shared_ptr<pa::Device> default_output_monitor() override { return inner_->default_output_monitor(); }
  std::expected<std::unique_ptr<pa::Subscription>, pa::LayerError> subscribe(pa::ChangeCallback callback) override {
    return inner_->subscribe(std::move(callback));
  }

 private:
  std::shared_ptr<pa::FakeHost> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(SessionCapture, AHangingDeviceLayerFailsTheStartAndTheLateCaptureStopsByItself) {
  auto fake = session_machine();
  auto host = std::make_shared<HangingHost>(fake);
  testing::CapturedLog log(log::Level::info);
  auto started = start_session_capture({true, false, std::nullopt, std::nullopt}, nullptr, host, 50ms);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Audio capture did not report its start within 50 ms");
  host->release();
  // The late thread finds nobody waiting and closes what it opened; once it has returned, the device layer
  // it held is the test's alone.
  const auto ended = [&] { return log.contains("Audio capture stopped") && host.use_count() == 1; };
  for (int i = 0; i < 6000 && !ended(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ended()) << "the late capture thread never ended";
  EXPECT_TRUE(log.contains("Failed to send AudioCaptureHandle"));
  EXPECT_TRUE(fake->open_streams("usb").empty());
}

}  // namespace
}  // namespace kavrel::audio::devices
