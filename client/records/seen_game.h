#pragma once
// The detected games as the webview receives them: one entry per game, with
// the state of the game's NPC voice-filter profile. Written only, as JSON
// values (keys in byte order); the application never reads them back.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json/value_fwd.h"

namespace kavrel::client {

// The state of a game's NPC profile, tagged by its key "type".
struct ProfileNotDownloaded {};
struct ProfileDownloading {
  float progress = 0;  // fraction done, 0 to 1
};
struct ProfileDownloaded {
  std::string version;
};
struct ProfileUpdateAvailable {
  std::string current_version;
  std::string latest_version;
};
struct ProfileError {
  std::string message;
};
struct ProfileNoNpc {};
// "not_downloaded", "downloading", "downloaded", "update_available", "error", "no_npc".
using ProfileStatus = std::variant<ProfileNotDownloaded, ProfileDownloading, ProfileDownloaded,
                                   ProfileUpdateAvailable, ProfileError, ProfileNoNpc>;

// One detected game.
struct SeenGameEntry {
  std::string id;
  std::string name;
  std::string name_cn;  // may be empty
  bool has_npc = false;
  std::optional<std::uint32_t> npc_count;
  std::optional<std::uint64_t> profile_size_bytes;
  ProfileStatus profile_status;
  bool filtering_enabled = false;
  // As the seen-games store keeps it: RFC 3339 in UTC with the offset "+00:00".
  std::string first_seen_at;
};

// {"type": …} and the variant's fields. The progress is widened from its 32
// bits as it is (0.95 gives 0.949999988079071); a progress that is not finite is null.
json::Value to_value(const ProfileStatus& status);
// Every key every time ("nameCn", "hasNpc", "npcCount", "profileSizeBytes",
// "profileStatus", "filteringEnabled", "firstSeenAt" beside "id" and
// "name"); an unknown count or size is null.
json::Value to_value(const SeenGameEntry& entry);

}  // namespace kavrel::client
