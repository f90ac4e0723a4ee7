#pragma once
// The process-wide task-runtime handle on which code without an engine
// reference spawns its work, and the file of the engine's persisted mute
// state.

#include <expected>
#include <filesystem>

#include "platform/paths/paths.h"

namespace kavrel::runtime {

class Runtime;

// Offers the engine's runtime to the write-once slot; a later offer is ignored. The runtime must
// live until the process ends.
void install_engine_handle(Runtime& runtime);

// The file of the persisted mute state: "audio_mute.json" in the data folder of `env` (callers
// pass PathEnv::from_process()). Creates the data folder (0700) when it is missing; a failure to
// do so is left to the file's reader or writer. Fails when the data folder is unknown (no home
// folder): the state is then never read from or written to a folder picked by chance.
std::expected<std::filesystem::path, platform::PathsError> audio_mute_path(const platform::PathEnv& env);

}  // namespace kavrel::runtime

namespace kavrel::host {

// The installed engine runtime; before any is installed, a fallback runtime with 2 workers built
// once per process. Null (and an error logged) when the fallback cannot be built: the caller
// then reports that its work cannot start, and the library never ends its host.
runtime::Runtime* global();

}  // namespace kavrel::host
