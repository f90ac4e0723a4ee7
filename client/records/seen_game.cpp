/*
 * Builds the JSON values for detected games. An entry becomes an object with camel-case keys, and
 * its profile status becomes a nested object whose "type" says which further keys to expect.
 */
#include "client/records/seen_game.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace kavrel::client {

namespace {

// Keeps the key in the object with a null, so a reader finds "npcCount" even when no count is
// known.
template <class T>
json::Value or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// std::visit needs an overload for each alternative, so a status added to the variant does not
// compile until it is handled here.
struct StatusValue {
  json::Value operator()(const ProfileNotDownloaded&) const { return {{"type", "not_downloaded"}}; }
  json::Value operator()(const ProfileDownloading& s) const {
    // JSON has no infinity or not-a-number, so such a progress is written as null.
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

}  // namespace kavrel::client
