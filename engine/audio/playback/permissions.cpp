/*
 * Answers permission questions through replaceable probes: status and request only call the
 * functions they are given, and platform_probes builds the set for this platform.
 */
#include "engine/audio/playback/permissions.h"

#include <utility>

namespace kavrel::audio::permissions {

namespace pa = platform::audio;

std::string_view status_text(MicrophoneAccess access) noexcept {
  switch (access) {
    case MicrophoneAccess::Authorized:
      return "authorized";
    case MicrophoneAccess::NotDetermined:
      return "not_determined";
    case MicrophoneAccess::Denied:
    case MicrophoneAccess::Restricted:
      return "denied";
  }
  // Reached only by a value outside the enumerators; it reads as denied.
  return "denied";
}

Probes platform_probes(std::shared_ptr<pa::Host> host) {
  Probes probes;
  probes.microphone = [host = std::move(host)] {
    // Without a host there is nobody to refuse access, so the answer is authorized.
    if (!host) return MicrophoneAccess::Authorized;
    auto inputs = host->input_devices();
    // Only an explicit refusal counts as denied; a listing that fails for another reason still
    // reads as authorized.
    if (!inputs && inputs.error().kind == pa::LayerError::Kind::AccessDenied) return MicrophoneAccess::Denied;
    return MicrophoneAccess::Authorized;
  };
  probes.screen_capture_allowed = [] { return true; };
  probes.request_microphone = [] {};
  probes.request_screen_capture = [] { return true; };
  return probes;
}

PermissionStatus status(const Probes& probes) {
  return {std::string(status_text(probes.microphone())), probes.screen_capture_allowed()};
}

std::variant<std::string, bool> request(std::string_view kind, const Probes& probes) {
  if (kind == "microphone") {
    probes.request_microphone();
    return std::string(kAsked);
  }
  return probes.request_screen_capture();
}

}  // namespace kavrel::audio::permissions
