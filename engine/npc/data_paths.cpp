#include "engine/npc/data_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/storage/game_id.h"

namespace kavrel::npc::paths {

namespace {

bool is_language_code(std::string_view lang) {
  if (lang.empty() || lang.size() > 16) return false;
  for (const char c : lang) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path{home};
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path{found->pw_dir};
}

std::optional<std::filesystem::path> engine_data_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / "kavrel" / "data";
}

std::optional<std::filesystem::path> filter_profile_path(std::string_view game_id) {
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
