#include "core/contract/seen_games.h"

#include <cmath>
#include <mutex>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/json/timestamp.h"

namespace kavrel::ops::records {

namespace {

template <class T>
json::Value or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

struct StatusValue {
  json::Value operator()(const ProfileNotDownloaded&) const { return {{"type", "not_downloaded"}}; }
  json::Value operator()(const ProfileDownloading& s) const {
    json::Value progress = std::isfinite(s.progress) ? json::Value(static_cast<double>(s.progress)) : json::Value(nullptr);
    return {{"type", "downloading"}, {"progress", std::move(progress)}};
  }
  json::Value operator()(const ProfileDownloaded& s) const { return {{"type", "downloaded"}, {"version", s.version}}; }
  json::Value operator()(const ProfileUpdateAvailable& s) const {
    return {{"type", "update_available"}, {"current_version", s.current_version}, {"latest_version", s.latest_version}};
  }
  json::Value operator()(const ProfileError& s) const { return {{"type", "error"}, {"message", s.message}}; }
  json::Value operator()(const ProfileNoNpc&) const { return {{"type", "no_npc"}}; }
};

// The first-seen time in UTC, its offset written "+00:00" (the page compares these texts).
std::string first_seen_now() {
  std::string text = json::format_rfc3339(json::Timestamp::now());
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

}  // namespace

json::Value to_value(const ProfileStatus& status) { return std::visit(StatusValue{}, status); }

json::Value to_value(const SeenGameEntry& e) {
  json::Value out = json::Value::object();
  out["id"] = e.id;
  out["name"] = e.name;
  out["nameCn"] = e.name_cn;
  out["hasNpc"] = e.has_npc;
  out["npcCount"] = or_null(e.npc_count);
  out["profileSizeBytes"] = or_null(e.profile_size_bytes);
  out["profileStatus"] = to_value(e.profile_status);
  out["filteringEnabled"] = e.filtering_enabled;
  out["firstSeenAt"] = e.first_seen_at;
  return out;
}

ProfileStatus profile_status_from(const ResourceState& state) {
  return std::visit(
      [](const auto& s) -> ProfileStatus {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, StatePending>) return ProfileDownloading{0.0F};
        else if constexpr (std::is_same_v<S, StateDownloading>) return ProfileDownloading{s.progress};
        else if constexpr (std::is_same_v<S, StateVerifying>) return ProfileDownloading{0.95F};
        else if constexpr (std::is_same_v<S, StateReady>) return ProfileDownloaded{"latest"};
        else if constexpr (std::is_same_v<S, StateOutdated>) return ProfileUpdateAvailable{s.local_version, s.server_version};
        else if constexpr (std::is_same_v<S, StateError>) return ProfileError{s.message};
        else return ProfileNotDownloaded{};
      },
      state);
}

std::optional<SeenGameEntry> SeenGameList::add(std::string_view id, std::string_view name) {
  std::unique_lock held(lock_);
  if (entries_.contains(id)) return std::nullopt;
  SeenGameEntry entry{std::string(id),        std::string(name), std::string(name), true, std::nullopt, std::nullopt,
                      ProfileNotDownloaded{}, true,              first_seen_now()};
  entries_.emplace(std::string(id), entry);
  return entry;
}

std::vector<SeenGameEntry> SeenGameList::list() const {
  std::shared_lock held(lock_);
  std::vector<SeenGameEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

}  // namespace kavrel::ops::records
