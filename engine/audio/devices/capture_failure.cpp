/*
 * Maps capture errors to fixed reason codes and device-layer errors to readable text. The error's
 * kind decides first; where it says too little, the message is searched for signs of an access
 * denial. What matches nothing ends as the generic error reason.
 */
#include "engine/audio/devices/capture_failure.h"

namespace kavrel::audio::devices {

namespace {

// Only the text's letters are folded, so the needle must already be lower case.
bool contains_lowered(std::string_view text, std::string_view needle) noexcept {
  if (needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < needle.size() && match; ++j) {
      char c = text[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == needle[j];
    }
    if (match) return true;
  }
  return false;
}

}  // namespace

bool mentions_access_denied(std::string_view text) noexcept {
  // 0x80070005 is Windows' E_ACCESSDENIED, which identifies the denial even in a message without
  // the English phrases.
  return text.find("0x80070005") != std::string_view::npos || contains_lowered(text, "access is denied") ||
         contains_lowered(text, "access denied");
}

std::string_view capture_failure_reason(CaptureFailureKind kind, std::string_view text) noexcept {
  switch (kind) {
    case CaptureFailureKind::StreamStart:
    case CaptureFailureKind::DeviceLayer: return mentions_access_denied(text) ? kReasonAccessDenied : kReasonError;
    case CaptureFailureKind::MicrophoneAccessDenied: return kReasonAccessDenied;
    case CaptureFailureKind::DefaultInputIsMonitor: return kReasonNoMicrophone;
    case CaptureFailureKind::OwnVirtualMicrophone: return kReasonSelfLoop;
    // Leaves the switch for the generic reason below, as a value outside the enum would.
    case CaptureFailureKind::Other: break;
  }
  return kReasonError;
}

std::string default_config_error_text(const platform::audio::LayerError& error) {
  using Kind = platform::audio::LayerError::Kind;
  switch (error.kind) {
    case Kind::DeviceNotAvailable:
      return "The requested device is no longer available. For example, it has been unplugged.";
    case Kind::ConfigNotSupported: return "The requested stream type is not supported by the device.";
    default: break;
  }
  // Kinds without a fixed sentence, AccessDenied among them, keep the layer's own message behind
  // this prefix.
  return "A backend-specific error has occurred: " + error.message;
}

std::string_view layer_failure_reason(const platform::audio::LayerError& error) noexcept {
  if (error.kind == platform::audio::LayerError::Kind::AccessDenied) return kReasonAccessDenied;
  return mentions_access_denied(error.message) ? kReasonAccessDenied : kReasonError;
}

}  // namespace kavrel::audio::devices
