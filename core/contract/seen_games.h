#pragma once
// The games seen while the process runs, as the gaming page lists them: one
// entry per game, with the state of the game's NPC voice-filter profile. The
// engine and the application keep the same list and write the same JSON; they
// never read it back.

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/contract/resource_records.h"
#include "core/json/value_fwd.h"

namespace kavrel::ops::records {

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

// One seen game.
struct SeenGameEntry {
  std::string id;
  std::string name;
  std::string name_cn;  // may be empty
  bool has_npc = false;
  std::optional<std::uint32_t> npc_count;
  std::optional<std::uint64_t> profile_size_bytes;
  ProfileStatus profile_status;
  bool filtering_enabled = false;
  // RFC 3339 in UTC with the offset "+00:00".
  std::string first_seen_at;
};

// {"type": …} and the variant's fields. The progress is widened from its 32
// bits as it is (0.95 gives 0.949999988079071); a progress that is not finite is null.
json::Value to_value(const ProfileStatus& status);
// Every key every time ("nameCn", "hasNpc", "npcCount", "profileSizeBytes",
// "profileStatus", "filteringEnabled", "firstSeenAt" beside "id" and
// "name"); an unknown count or size is null.
json::Value to_value(const SeenGameEntry& entry);

// The profile status a resource's state shows: unknown and available are not
// downloaded, queued is downloading at 0, verifying downloading at 0.95 (whatever
// its own progress), ready downloaded "latest", outdated an update from the
// local to the server version, an error its message. Never "no_npc".
ProfileStatus profile_status_from(const ResourceState& state);

// The games seen so far, by id. Safe from any thread.
class SeenGameList {
 public:
  // The new entry (name and Chinese name both `name`, NPCs and filtering on,
  // profile not downloaded, first seen now), or none when the id was seen
  // before: nothing changes then, the first name stays.
  std::optional<SeenGameEntry> add(std::string_view id, std::string_view name);
  // Every entry, in ascending byte order of the ids.
  std::vector<SeenGameEntry> list() const;

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, SeenGameEntry, std::less<>> entries_;
};

}  // namespace kavrel::ops::records
