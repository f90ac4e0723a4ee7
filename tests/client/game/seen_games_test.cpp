// The seen games and the profile status read from a resource state.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/game/seen_games.h"

namespace kavrel::client::game {
namespace {

namespace r = ops::records;

TEST(SeenGames, AddsEachIdOnceAndListsThemById) {
  SeenGames seen;
  auto first = seen.add("valorant", "VALORANT");
  ASSERT_TRUE(first);
  EXPECT_FALSE(seen.add("valorant", "Other name"));
  seen.add("csgo", "Counter-Strike 2");
  seen.add("apex_legends", "Apex Legends");
  const auto list = seen.list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "apex_legends");
  EXPECT_EQ(list[1].id, "csgo");
  EXPECT_EQ(list[2].id, "valorant");
  EXPECT_EQ(list[2].first_seen_at, first->first_seen_at);
  const auto v = to_value(list[2]);
  EXPECT_EQ(v.at("name"), "VALORANT");
  EXPECT_EQ(v.at("nameCn"), "VALORANT");
  EXPECT_EQ(v.at("hasNpc"), true);
  EXPECT_EQ(v.at("filteringEnabled"), true);
  EXPECT_TRUE(v.at("npcCount").is_null());
  EXPECT_TRUE(v.at("profileSizeBytes").is_null());
  EXPECT_EQ(v.at("profileStatus"), nlohmann::json::parse(R"({"type":"not_downloaded"})"));
  EXPECT_NE(v.at("firstSeenAt").get<std::string>().find("+00:00"), std::string::npos);
}

TEST(SeenGames, ProfileStatusFollowsTheResourceState) {
  const std::vector<std::pair<r::ResourceState, std::string>> cases = {
      {r::StateUnknown{}, R"({"type":"not_downloaded"})"},
      {r::StateAvailable{}, R"({"type":"not_downloaded"})"},
      {r::StatePending{}, R"({"progress":0.0,"type":"downloading"})"},
      {r::StateVerifying{}, R"({"progress":0.949999988079071,"type":"downloading"})"},
      {r::StateReady{}, R"({"type":"downloaded","version":"latest"})"},
      {r::StateOutdated{"1", "2"}, R"({"current_version":"1","latest_version":"2","type":"update_available"})"},
      {r::StateError{"disk full"}, R"({"message":"disk full","type":"error"})"},
  };
  for (const auto& [state, want] : cases) EXPECT_EQ(to_value(profile_status_from(state)), nlohmann::json::parse(want)) << want;
}

}  // namespace
}  // namespace kavrel::client::game
