#pragma once
// Argument records of the voice-out ("voice.") operations. Each refuses unknown
// keys, listing its own keys in the message. "voice.set_enabled",
// "voice.set_passthrough" and "voice.set_use_my_voice" read the shared
// EnabledArgs, "voice.set_output_language" the shared LanguageArgs
// (core/contract/shared.h).

#include <optional>
#include <string>

#include "core/json/io.h"

namespace kavrel::ops::records {

// "voice.set_monitor": "enabled" required; "device" absent or null: the default output.
struct MonitorArgs {
  bool enabled = false;
  std::optional<std::string> device;
  friend bool operator==(const MonitorArgs&, const MonitorArgs&) = default;
};

// "voice.set_device", "voice.set_user_output": "device" absent or null: none. An empty text is
// a value of its own (the user output reads it as none).
struct VoiceDeviceArgs {
  std::optional<std::string> device;
  friend bool operator==(const VoiceDeviceArgs&, const VoiceDeviceArgs&) = default;
};

// "voice.set_voice": "voice" required.
struct VoiceArgs {
  std::string voice;
  friend bool operator==(const VoiceArgs&, const VoiceArgs&) = default;
};

// "voice.set_session_active", "voice.set_desktop_capture_active": "active" required.
struct ActiveArgs {
  bool active = false;
  friend bool operator==(const ActiveArgs&, const ActiveArgs&) = default;
};

// "voice.speak_test": "text" and "lang" required.
struct SpeakTestArgs {
  std::string text;
  std::string lang;
  friend bool operator==(const SpeakTestArgs&, const SpeakTestArgs&) = default;
};

}  // namespace kavrel::ops::records

KAVREL_JSON_DECLARE(kavrel::ops::records::MonitorArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::VoiceDeviceArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::VoiceArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::ActiveArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::SpeakTestArgs);
