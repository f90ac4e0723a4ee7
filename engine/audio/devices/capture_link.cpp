#include "engine/audio/devices/capture_link.h"

#include "engine/audio/devices/capture_failure.h"

namespace kavrel::audio::devices {

namespace {

bool flag(const capture::SharedFlag& f) { return f && f->load(); }

CaptureFailureKind failure_kind(capture::CaptureError::Kind kind) {
  using K = capture::CaptureError::Kind;
  switch (kind) {
    case K::StreamStart: return CaptureFailureKind::StreamStart;
    case K::MicrophoneAccessDenied: return CaptureFailureKind::MicrophoneAccessDenied;
    case K::DefaultInputIsMonitor: return CaptureFailureKind::DefaultInputIsMonitor;
    case K::OwnVirtualMicrophone: return CaptureFailureKind::OwnVirtualMicrophone;
    case K::DeviceLayer: return CaptureFailureKind::DeviceLayer;
    default: return CaptureFailureKind::Other;
  }
}

}  // namespace

DeviceKindFn capture_device_kind() {
  return [](std::string_view name) { return std::string(capture::is_virtual_or_loopback_device(name)); };
}

DeviceView capture_device_view(const capture::CaptureStreams& streams) {
  return DeviceView{streams.host, capture_device_kind()};
}

std::string_view capture_failure_reason(const capture::CaptureError& error) {
  return capture_failure_reason(failure_kind(error.kind), error.detail);
}

bool StreamsMicCapture::mic_down() const { return flag(streams_.handle.mic_stream_error); }
bool StreamsMicCapture::desktop_down() const { return flag(streams_.handle.desktop_stream_error); }
bool StreamsMicCapture::mic_on_monitor() const { return flag(streams_.handle.mic_is_monitor); }
std::optional<std::string> StreamsMicCapture::mic_device() const { return streams_.handle.current_mic_device_name(); }

std::expected<void, SwitchFailure> StreamsMicCapture::switch_microphone(const std::optional<std::string>& name) {
  auto switched = capture::switch_microphone(streams_, name);
  if (!switched)
    return std::unexpected(SwitchFailure{std::string(capture_failure_reason(switched.error())),
                                         switched.error().message()});
  return {};
}

}  // namespace kavrel::audio::devices
