#pragma once
// The device side over the session's capture: the reconcile's view of the
// capture streams, the capture's device-name rule as the reconcile and the
// diagnosis use it, and the reason code of a capture error. The audio capture
// thread takes these as its device services.

#include <string_view>

#include "engine/audio/capture/capture.h"
#include "engine/audio/devices/device_reconcile.h"

namespace kavrel::audio::devices {

// The capture's name rule (capture::is_virtual_or_loopback_device).
DeviceKindFn capture_device_kind();

// The devices of a session's capture: its host and the capture's name rule.
DeviceView capture_device_view(const capture::CaptureStreams& streams);

// "access_denied", "no_microphone", "self_loop" or "error" for a capture error.
std::string_view capture_failure_reason(const capture::CaptureError& error);

// The microphone side of the capture streams as the reconcile reads and switches it. Lives no
// longer than the streams it refers to.
class StreamsMicCapture final : public MicCapture {
 public:
  explicit StreamsMicCapture(capture::CaptureStreams& streams) : streams_(streams) {}
  bool mic_down() const override;
  bool desktop_down() const override;
  bool mic_on_monitor() const override;
  std::optional<std::string> mic_device() const override;
  std::expected<void, SwitchFailure> switch_microphone(const std::optional<std::string>& name) override;

 private:
  capture::CaptureStreams& streams_;
};

}  // namespace kavrel::audio::devices
