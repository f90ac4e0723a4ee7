/*
 * Turns a game id and a language into a profile folder and tells whether the bundle is there.
 * Resolving tests the root, then the game id, then the language, and stops at the first refusal.
 * The lookup builds on it and reduces a refusal or a missing file to a logged false.
 */
#include "engine/voice_profile/store.h"

#include <utility>

#include "core/log/log.h"
#include "engine/npc/npc_matcher.h"
#include "engine/voice_profile/bundle.h"

namespace kavrel::voice_profile {

VoiceProfileStore VoiceProfileStore::for_user() { return VoiceProfileStore(default_profiles_dir()); }

std::expected<std::filesystem::path, std::string> VoiceProfileStore::resolve_profile_dir(
    std::string_view game_id, std::string_view language) const {
  // Must come first: the next line dereferences the root.
  if (!root_) return std::unexpected("Failed to get profiles directory");
  auto game_dir = npc::NpcMatcher::profile_path(*root_, game_id);
  if (!game_dir) return std::unexpected(std::move(game_dir.error()));
  // The language is exactly one path component.
  if (language.empty() || language == "." || language == ".." ||
      language.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    // The set searched above has an explicit length of 3 so that it includes NUL; as a plain
    // literal it would end after the backslash.
    return std::unexpected("Rejected language for game '" + std::string(game_id) +
                           "': not a single path component");
  }
  return *game_dir / language;
}

bool VoiceProfileStore::find_profile_dir(std::string_view game_id, std::string_view language) const {
  auto dir = resolve_profile_dir(game_id, language);
  if (!dir) {
    KLOG_WARN("[PROFILE] Rejected profile lookup for '{}': {}", game_id, dir.error());
    return false;
  }
  if (files_present(*dir)) return true;
  KLOG_INFO("[PROFILE] Profile not found at: {}", dir->string());
  return false;
}

}  // namespace kavrel::voice_profile
