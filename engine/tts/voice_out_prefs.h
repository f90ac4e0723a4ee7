#pragma once
// Where the engine keeps its copy of the voice-out preferences:
// "voice_out_prefs.json" in the application's data folder, where the
// application looks for it (client/voice_out/prefs_store.h).

#include <filesystem>

#include "platform/paths/paths.h"

namespace kavrel::tts::voice_out {

// The data folder of `env` (".../kavrel"; "./kavrel" when no home folder is known), created with
// its parents (errors ignored), joined with "voice_out_prefs.json". Never fails.
std::filesystem::path prefs_path(const platform::PathEnv& env);
// prefs_path of this process's environment.
std::filesystem::path prefs_path();

}  // namespace kavrel::tts::voice_out
