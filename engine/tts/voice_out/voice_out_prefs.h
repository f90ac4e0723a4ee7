#pragma once
// The engine's copy of the user's voice-out choices: "voice_out_prefs.json" in
// the application's data folder, where the application looks for it too
// (client/voice_out/prefs_store.h). The file is read whole and written whole
// through a temporary sibling moved over it, so a reader only ever sees a
// complete version. Every change of a key reads the file, changes that key and
// writes it back under one process-wide lock, so two changes of different keys
// at the same time both survive. Nothing is kept in memory between changes.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/json/io.h"
#include "platform/paths/paths.h"

namespace kavrel::tts::voice_out {

// The voice-out preferences as read from their file (defaults when it is missing or malformed).
// The members are the file's keys, in the order they are written.
struct VoiceOutPrefs {
  bool enabled = false;
  bool monitor = false;               // sidetone to the user's own output
  std::optional<std::string> device;  // none: automatic
  bool use_my_voice = false;
  std::optional<std::string> voice;  // text form of the voice: "default", "my_voice" or a preset name
  bool passthrough = false;          // the microphone goes into the voice-out device between clips
  std::optional<std::string> output_language;

  bool operator==(const VoiceOutPrefs&) const = default;
};

// The data folder of `env` (".../kavrel"; "./kavrel" when no home folder is known), created with
// its parents (errors ignored), joined with "voice_out_prefs.json". Never fails.
std::filesystem::path prefs_path(const platform::PathEnv& env);
// prefs_path of this process's environment.
std::filesystem::path prefs_path();

// Where a process writes `file` before moving it in place: "voice_out_prefs.json.<pid>.tmp".
std::filesystem::path prefs_temp_path(const std::filesystem::path& file, long pid);

// The preferences of `file`: one JSON object (the keys in any order, others ignored, a missing
// switch off, a missing text none) or an array of the values in key order. Anything else - no
// file, not UTF-8, malformed, a repeated key, a value of the wrong type - gives the defaults.
VoiceOutPrefs load_prefs(const std::filesystem::path& file);
VoiceOutPrefs load_prefs();

// Writes `prefs` to `file` (its folder made first), indented by two blanks, through the temporary
// sibling. A failure leaves the previous file as it was, removes the temporary file and is logged
// as a warning.
void save_prefs(const std::filesystem::path& file, const VoiceOutPrefs& prefs);
void save_prefs(const VoiceOutPrefs& prefs);

// The one lock of the process over every read of the file that a write follows.
std::mutex& prefs_lock();

// Under the lock: reads the file, lets `change` set its key, writes the file back. A file that
// did not read is written anew from the defaults with that one change.
void update_prefs(const std::function<void(VoiceOutPrefs&)>& change);
// The preferences read under the lock (the service's creation reads them so).
VoiceOutPrefs read_prefs_locked();
// Stores "enabled" alone.
void persist_enabled(bool on);

}  // namespace kavrel::tts::voice_out

KAVREL_JSON_DECLARE(kavrel::tts::voice_out::VoiceOutPrefs);
