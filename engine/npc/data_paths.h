#pragma once
// Where the NPC filter finds its per-game files: the engine's data folder
// (<application data folder>/data, where the resource manager installs packs)
// and the files below it.
// Nothing here creates anything on disk.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kavrel::npc::paths {

// <application data folder>/data ($XDG_DATA_HOME/kavrel/data, else
// ~/.local/share/kavrel/data); none without a home folder.
std::optional<std::filesystem::path> engine_data_dir();

// <data>/filter_profiles/<game_id>.json. None without a home folder, or when
// the game id fails the engine's game-id rule (so no id can leave the folder).
std::optional<std::filesystem::path> filter_profile_path(std::string_view game_id);

// <data>/npc_fingerprints/<game_id>/<lang>.kfp. None without a home folder,
// when the game id fails the game-id rule, or when the language is not 1 to 16
// bytes of ASCII letters, digits, "-" and "_".
std::optional<std::filesystem::path> fingerprint_db_path(std::string_view game_id, std::string_view lang);

}  // namespace kavrel::npc::paths
