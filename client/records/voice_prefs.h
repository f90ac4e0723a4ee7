#pragma once
// The voice-out preferences "voice_output.json" (and the engine's mirror
// "voice_out_prefs.json", read with the same rules when the first is missing).
// Every key may be absent: an empty object reads as all defaults.

#include <optional>
#include <string>

#include "core/json/io.h"

namespace kavrel::client {

inline constexpr const char* kVoiceOriginEngine = "engine";  // carried over from voice_out_prefs.json
inline constexpr const char* kVoiceOriginApp = "app";        // created with defaults

struct VoicePrefs {
  bool enabled = false;
  bool monitor = false;  // the user also hears the spoken translations (sidetone)
  std::optional<std::string> device;
  bool use_my_voice = false;
  std::optional<std::string> voice;
  bool passthrough = false;  // the real microphone also goes into the virtual one
  std::optional<std::string> output_language;
  std::optional<std::string> origin;  // left out of the file when none

  friend bool operator==(const VoicePrefs&, const VoicePrefs&) = default;
};

// The file's text: two-space indentation, keys in declared order, "device",
// "voice" and "output_language" written as null when none, "origin" left out.
std::string voice_prefs_file_text(const VoicePrefs& prefs);

}  // namespace kavrel::client

KAVREL_JSON_DECLARE(kavrel::client::VoicePrefs);
