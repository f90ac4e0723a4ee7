#pragma once
// Why a capture stream could not start, as the short reason code the host
// receives in "audio-stream-unavailable", and the text of a device-layer
// failure to report a default input format.

#include <string>
#include <string_view>

#include "platform/audio/audio_host.h"

namespace kavrel::audio::devices {

// The kinds of capture failure that decide a reason code; every other kind of the capture's error
// is `Other`. The two kinds that carry the layer's text are told apart by that text.
enum class CaptureFailureKind {
  StreamStart,
  MicrophoneAccessDenied,
  DefaultInputIsMonitor,
  OwnVirtualMicrophone,
  DeviceLayer,
  Other,
};

inline constexpr std::string_view kReasonAccessDenied = "access_denied";
inline constexpr std::string_view kReasonNoMicrophone = "no_microphone";
inline constexpr std::string_view kReasonSelfLoop = "self_loop";
inline constexpr std::string_view kReasonError = "error";

// True when the text holds "0x80070005" as written, or "access is denied" / "access denied" in
// any ASCII letter case.
bool mentions_access_denied(std::string_view text) noexcept;

// "access_denied", "no_microphone", "self_loop" or "error"; `text` is read only for StreamStart
// and DeviceLayer.
std::string_view capture_failure_reason(CaptureFailureKind kind, std::string_view text = {}) noexcept;

// The device-layer text for a device that could not report its default input format.
std::string default_config_error_text(const platform::audio::LayerError& error);

// The reason for a layer error met while opening a stream: a server that refuses this client is
// an access denial whatever its words.
std::string_view layer_failure_reason(const platform::audio::LayerError& error) noexcept;

}  // namespace kavrel::audio::devices
