#pragma once
// The voice-out preferences on disk: "voice_output.json" in the application's
// data folder, first made from the engine's "voice_out_prefs.json" when it
// does not exist yet.

#include <expected>
#include <filesystem>
#include <string>

#include "client/records/voice_prefs.h"

namespace kavrel::client::voice_out {

inline constexpr const char* kPrefsFileName = "voice_output.json";
inline constexpr const char* kEnginePrefsFileName = "voice_out_prefs.json";

// The preferences of `dir`:
//  - voice_output.json when it reads;
//  - when it exists but does not read: the defaults with origin "app"; the
//    unreadable file is kept aside ("voice_output.json.corrupt-<time>"), so
//    the next save does not replace the user's bytes, and nothing is written;
//  - when it does not exist: voice_out_prefs.json with origin "engine" when that
//    reads, else the defaults with origin "app" (an unreadable one kept aside
//    too); voice_output.json is then written (a failure is logged).
VoicePrefs load_prefs(const std::filesystem::path& dir);

// Replaces voice_output.json of `dir` atomically; the error text on failure.
std::expected<void, std::string> save_prefs(const std::filesystem::path& dir, const VoicePrefs& prefs);

}  // namespace kavrel::client::voice_out
