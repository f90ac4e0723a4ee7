#pragma once
// Where the NPC filter finds its per-game files: the engine's data folder
// (<home>/Library/Application Support/kavrel/data) and the files below it.
// Nothing here creates anything on disk.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kavrel::npc::paths {

// The user's home folder: HOME when it is set and not empty, else the
// account's home directory; none when neither is known.
std::optional<std::filesystem::path> home_dir();

// <home>/Library/Application Support/kavrel/data; none without a home folder.
std::optional<std::filesystem::path> engine_data_dir();

// <data>/filter_profiles/<game_id>.json. None without a home folder, or when
// the game id fails the engine's game-id rule (so no id can leave the folder).
std::optional<std::filesystem::path> filter_profile_path(std::string_view game_id);

// <data>/npc_fingerprints/<game_id>/<lang>.kfp. None without a home folder,
// when the game id fails the game-id rule, or when the language is not 1 to 16
// bytes of ASCII letters, digits, "-" and "_".
std::optional<std::filesystem::path> fingerprint_db_path(std::string_view game_id, std::string_view lang);

}  // namespace kavrel::npc::paths
