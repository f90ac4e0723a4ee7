#pragma once
// Where the hotword resolver's RNNLM data lives: the engine's data folder, then "data/rnnlm".

#include <filesystem>

#include "platform/paths/paths.h"

namespace kavrel::audio::rnnlm {

// <data folder>/data/rnnlm; when no home folder is known the user's data path starts at "."
// instead of the home folder (./.local/share/kavrel/data/rnnlm).
std::filesystem::path data_dir(const platform::PathEnv& env);

}  // namespace kavrel::audio::rnnlm
