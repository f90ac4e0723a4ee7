/*
 * Builds the paths of the NPC filter's files: each file function checks its names first, then
 * joins them onto the folder from engine_data_dir, and gives nothing when a name is refused or the
 * folder cannot be resolved.
 */
#include "engine/npc/data_paths.h"

#include <string>

#include "engine/storage/game_id.h"
#include "platform/paths/paths.h"

namespace kavrel::npc::paths {

namespace {

// A code such as "pt-BR" passes; "../x" fails at its first dot, so an accepted code stays a single
// file name.
bool is_language_code(std::string_view lang) {
  if (lang.empty() || lang.size() > 16) return false;
  for (const char c : lang) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> engine_data_dir() {
  auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  if (!paths) return std::nullopt;
  return paths->data_dir / "data";
}

std::optional<std::filesystem::path> filter_profile_path(std::string_view game_id) {
  // validate_game_id tests true when the id is refused.
  if (game::validate_game_id(game_id)) return std::nullopt;
  auto data = engine_data_dir();
  if (!data) return std::nullopt;
  return *data / "filter_profiles" / (std::string{game_id} + ".json");
}

std::optional<std::filesystem::path> fingerprint_db_path(std::string_view game_id, std::string_view lang) {
  if (game::validate_game_id(game_id) || !is_language_code(lang)) return std::nullopt;
  auto data = engine_data_dir();
  if (!data) return std::nullopt;
  return *data / "npc_fingerprints" / std::string{game_id} / (std::string{lang} + ".kfp");
}

}  // namespace kavrel::npc::paths
