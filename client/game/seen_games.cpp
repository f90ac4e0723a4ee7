/*
 * Keeps the games met so far in a map by id behind a reader-writer lock, and turns the engine's
 * resource state into the profile status of a game. Adding takes the lock exclusively and listing
 * takes it shared; both return copies, so a caller never holds a reference into the map.
 */
#include "client/game/seen_games.h"

#include <mutex>
#include <type_traits>

#include "core/json/timestamp.h"

namespace kavrel::client::game {

namespace {

// The first-seen time in UTC, its offset written "+00:00" (the page compares these texts).
std::string first_seen_now() {
  std::string text = json::format_rfc3339(json::Timestamp::now());
  // The empty test must come first, because back() on an empty string is undefined.
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

}  // namespace

std::optional<SeenGameEntry> SeenGames::add(std::string_view id, std::string_view display_name) {
  std::unique_lock held(lock_);
  // A known id leaves the stored entry, its names and its time untouched. Check and insert share
  // one hold of the lock, so of two concurrent adds of one id only one gets an entry.
  if (entries_.contains(id)) return std::nullopt;
  SeenGameEntry entry{std::string(id),   std::string(display_name), std::string(display_name),
                      true,              std::nullopt,              std::nullopt,
                      ProfileNotDownloaded{}, true, first_seen_now()};
  entries_.emplace(std::string(id), entry);
  return entry;
}

std::vector<SeenGameEntry> SeenGames::list() const {
  std::shared_lock held(lock_);
  std::vector<SeenGameEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

ProfileStatus profile_status_from(const ops::records::ResourceState& state) {
  namespace r = ops::records;
  return std::visit(
      [](const auto& s) -> ProfileStatus {
        using S = std::decay_t<decltype(s)>;
        // Pending counts as a download at 0, and verifying stays at a fixed 0.95 until the state
        // becomes ready. States not named in this chain end as ProfileNotDownloaded.
        if constexpr (std::is_same_v<S, r::StatePending>) return ProfileDownloading{0.0F};
        else if constexpr (std::is_same_v<S, r::StateDownloading>) return ProfileDownloading{s.progress};
        else if constexpr (std::is_same_v<S, r::StateVerifying>) return ProfileDownloading{0.95F};
        else if constexpr (std::is_same_v<S, r::StateReady>) return ProfileDownloaded{"latest"};
        else if constexpr (std::is_same_v<S, r::StateOutdated>) return ProfileUpdateAvailable{s.local_version, s.server_version};
        else if constexpr (std::is_same_v<S, r::StateError>) return ProfileError{s.message};
        else return ProfileNotDownloaded{};
      },
      state);
}

}  // namespace kavrel::client::game
