#pragma once
// The device side over the session's capture: the reconcile's view of the
// capture streams, the capture's device-name rule, the conversion of a
// default-format failure into a capture error, and the device services the
// audio capture thread takes (reconcile, suggestions, microphone diagnosis).

#include <memory>

#include "engine/audio/capture/audio_thread.h"
#include "engine/audio/capture/capture.h"
#include "engine/audio/devices/device_reconcile.h"

namespace kavrel::audio::devices {

// The capture's name rule (capture::is_virtual_or_loopback_device).
DeviceKindFn capture_device_kind();

// The devices of a session's capture: its device layer and the capture's name rule.
DeviceView capture_device_view(const capture::CaptureStreams& streams);

// A device that could not report its default input format, as a DeviceLayer capture error:
// gone, an unsupported stream type, or the layer's own words.
capture::CaptureError default_config_error(const platform::audio::LayerError& error);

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

// The audio capture thread's device services over `device_layer`.
capture::AudioThreadServices device_services(std::shared_ptr<platform::audio::Host> device_layer);

}  // namespace kavrel::audio::devices
