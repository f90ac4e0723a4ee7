// The detected games as the webview receives them: every key every time, keys
// in byte order, the profile state tagged by "type".

#include "client/records/seen_game.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavrel::client {
namespace {

TEST(SeenGame, ProfileStatusForms) {
  const std::pair<ProfileStatus, std::string> cases[] = {
      {ProfileNotDownloaded{}, R"({"type":"not_downloaded"})"},
      {ProfileDownloading{0.95f}, R"({"progress":0.949999988079071,"type":"downloading"})"},
      {ProfileDownloading{0.5f}, R"({"progress":0.5,"type":"downloading"})"},
      {ProfileDownloading{std::numeric_limits<float>::quiet_NaN()}, R"({"progress":null,"type":"downloading"})"},
      {ProfileDownloading{std::numeric_limits<float>::infinity()}, R"({"progress":null,"type":"downloading"})"},
      {ProfileDownloaded{"2.1"}, R"({"type":"downloaded","version":"2.1"})"},
      {ProfileUpdateAvailable{"1", "2"}, R"({"current_version":"1","latest_version":"2","type":"update_available"})"},
      {ProfileError{"disk \"full\""}, R"({"message":"disk \"full\"","type":"error"})"},
      {ProfileNoNpc{}, R"({"type":"no_npc"})"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(to_value(status).dump(), text);
}

TEST(SeenGameEntry, EveryKeyEveryTimeInByteOrder) {
  SeenGameEntry unknown_sizes{.id = "g1", .name = "Game", .name_cn = "", .has_npc = false, .npc_count = std::nullopt,
                              .profile_size_bytes = std::nullopt, .profile_status = ProfileNoNpc{},
                              .filtering_enabled = false, .first_seen_at = "2026-01-02T03:04:05+00:00"};
  EXPECT_EQ(to_value(unknown_sizes).dump(),
            R"({"filteringEnabled":false,"firstSeenAt":"2026-01-02T03:04:05+00:00","hasNpc":false,"id":"g1",)"
            R"("name":"Game","nameCn":"","npcCount":null,"profileSizeBytes":null,"profileStatus":{"type":"no_npc"}})");

  SeenGameEntry ready = unknown_sizes;
  ready.name_cn = "游戏";
  ready.has_npc = true;
  ready.npc_count = 4294967295u;
  ready.profile_size_bytes = 18446744073709551615ull;
  ready.profile_status = ProfileDownloaded{"3"};
  ready.filtering_enabled = true;
  EXPECT_EQ(to_value(ready).dump(),
            R"({"filteringEnabled":true,"firstSeenAt":"2026-01-02T03:04:05+00:00","hasNpc":true,"id":"g1",)"
            R"("name":"Game","nameCn":"游戏","npcCount":4294967295,"profileSizeBytes":18446744073709551615,)"
            R"("profileStatus":{"type":"downloaded","version":"3"}})");
}

}  // namespace
}  // namespace kavrel::client
