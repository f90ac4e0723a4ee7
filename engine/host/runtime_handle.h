#pragma once
// The process-wide task-runtime handle on which code without an engine
// reference spawns its work, and the folder of the engine's persisted mute
// state.

#include <filesystem>

namespace kavrel::runtime {

class Runtime;

// Offers the engine's runtime to the write-once slot; a later offer is ignored. The runtime must
// live until the process ends.
void install_engine_handle(Runtime& runtime);

// The path of the persisted mute state: the data folder, then "audio_mute.json". Creates the
// data folder (0700) when it is missing; a failure to do so is ignored.
std::filesystem::path app_support_dir();

}  // namespace kavrel::runtime

namespace kavrel::host {

// The installed engine runtime; before any is installed, a fallback runtime with 2 workers built
// once per process (the process ends with "engine fallback runtime" if it cannot be built).
runtime::Runtime& global();

}  // namespace kavrel::host
