#pragma once
// The games the gaming page has met while the application runs, by id, each
// with when it was first seen; and the page's profile status of a game's NPC
// voice profile from the engine's resource state.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/records/seen_game.h"
#include "core/contract/resource_records.h"

namespace kavrel::client::game {

class SeenGames {
 public:
  // The new entry, or none when the id was seen before (nothing changes then).
  std::optional<SeenGameEntry> add(std::string_view id, std::string_view display_name);
  // Every entry, in ascending order of the ids.
  std::vector<SeenGameEntry> list() const;

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, SeenGameEntry, std::less<>> entries_;
};

ProfileStatus profile_status_from(const ops::records::ResourceState& state);

}  // namespace kavrel::client::game
