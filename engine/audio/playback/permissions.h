#pragma once
// The operating-system permissions that the audio operations ask about: the
// microphone and screen capture. This platform shows no permission prompts:
// the microphone reads "denied" only when the sound server refuses this
// client, screen capture is always allowed, and a request asks nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/audio/audio_host.h"

namespace kavrel::audio::permissions {

// What the microphone probe answers.
enum class MicrophoneAccess : std::uint8_t { Authorized, NotDetermined, Denied, Restricted };

// "authorized", "not_determined", or "denied" (denied and restricted alike).
std::string_view status_text(MicrophoneAccess access) noexcept;

struct Probes {
  std::function<MicrophoneAccess()> microphone;
  std::function<bool()> screen_capture_allowed;
  std::function<void()> request_microphone;  // starts the request, does not wait for it
  std::function<bool()> request_screen_capture;
};

// This platform's probes, asking `host` whether the sound server accepts this client.
Probes platform_probes(std::shared_ptr<platform::audio::Host> host);

struct PermissionStatus {
  std::string microphone;
  bool screen_capture = false;
  friend bool operator==(const PermissionStatus&, const PermissionStatus&) = default;
};

inline constexpr std::string_view kAsked = "asked";

PermissionStatus status(const Probes& probes);

// "microphone": starts the microphone request and answers "asked". Any other kind: the
// screen-capture request's answer.
std::variant<std::string, bool> request(std::string_view kind, const Probes& probes);

}  // namespace kavrel::audio::permissions
