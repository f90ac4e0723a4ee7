/*
 * Checks how the game registry is put together and how a process name leads to a game. One
 * registry, loaded on first use, serves the lookup tests, while the tests of the additions
 * assemble their own from small JSON texts. A lookup goes two ways: by the full executable name,
 * or by the stem left once build suffixes are dropped. The tables below fix where the two differ,
 * and which game wins when two claim one name.
 */
#include "engine/game/registry.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel::game {
namespace {

const GameRegistry& registry() {
  static const GameRegistry r = load_game_registry();
  return r;
}

// A name without a game gives "-", so that hits and misses fit in one table and a failure prints
// the id that was found.
std::string found(std::string_view name) {
  const auto* g = registry().find_by_process(name);
  return g ? g->id : "-";
}

TEST(GameRegistry, AssemblesBuiltInGamesAndTheEmbeddedAdditions) {
  const auto builtin = game_registry::builtin_games();
  ASSERT_EQ(builtin.size(), 45U);
  EXPECT_EQ(builtin.front().id, "valorant");
  EXPECT_EQ(builtin.back().id, "osu");
  ASSERT_EQ(registry().size(), 118U);
  // Additions come after the 45 built-in games, so index 45 is the first of 73 added ones and 117
  // the last.
  EXPECT_EQ(registry().games()[45].id, "cod_mw3");
  EXPECT_EQ(registry().games()[117].id, "squad");
  const auto* fifa = registry().find_by_id("fifa");
  ASSERT_NE(fifa, nullptr);
  EXPECT_EQ(fifa->process_names, (std::vector<std::string>{"fc24.exe", "fifa24.exe", "fc25.exe", "fc26.exe"}));
  for (const auto& g : registry().games()) {
    // The check returns something only for a bad id, so false is the pass here.
    EXPECT_FALSE(validate_game_id(g.id)) << g.id;
    EXPECT_TRUE(g.category.has_value()) << g.id;
    EXPECT_FALSE(g.profile_id.has_value()) << g.id;
  }
}

// The stem counts only if a suffix was dropped from the name asked for: "fortnite_x64" finds its
// game, bare "valorant" does not. Case is ignored, but blanks and directories are not stripped, so
// callers must pass the bare file name.
TEST(GameRegistry, FindsExecutablesExactlyOrByTheirStem) {
  const struct {
    const char* name;
    const char* game;
  } cases[] = {
      {"VALORANT.EXE", "valorant"},
      {"valorant", "-"},
      {" valorant.exe", "-"},
      {"C:\\Games\\valorant.exe", "-"},
      {"/opt/games/valorant.exe", "-"},
      {"valorant_dx12.exe", "valorant"},
      {"Valorant-Win64-Shipping.exe", "valorant"},
      {"valorant-win64-shipping_be.exe", "valorant"},
      {"cs2_x64.exe", "csgo"},
      {"hlvr_vulkan.exe", "half_life_alyx"},
      {"fortnite_x64", "fortnite"},
      {"modernwarfare.exe", "warzone"},
      {"fc26.exe", "fifa"},
      {"League of Legends.exe", "league_of_legends"},
      {"valorant.exe\nvalorant.exe", "-"},
      {"\xff\xfe.exe", "-"},
      {"", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.name), c.game) << c.name;
  EXPECT_EQ(found(std::string(4096, 'a') + "_dx12.exe"), "-");
}

// One ".exe" goes first, then suffixes from the end: "_eac", then "-win64-shipping", leaves
// "fortniteclient". A suffix that is the whole remaining name stays, which is why "_eac_eac" ends
// as "_eac". Blanks are trimmed here, unlike in the exact lookup.
TEST(GameRegistry, StemsDropBuildSuffixesRepeatedly) {
  const struct {
    const char* name;
    const char* stem;
    bool removed;
  } cases[] = {
      {"FortniteClient-Win64-Shipping_EAC.exe", "fortniteclient", true},
      {"pathofexile_x64.exe", "pathofexile", true},
      {"bg3_dx11.exe", "bg3", true},
      {"  Foo.EXE ", "foo", false},
      {"-win64-shipping.exe", "-win64-shipping", false},
      {"_eac_eac", "_eac", true},
      {".exe", "", false},
      {"a.exe.exe", "a.exe", false},
      {"\xE3\x80\x80Spiel.exe", "spiel", false},  // ideographic space
      {"\xC3\x89LDEN.exe", "\xC3\xA9lden", false},
  };
  for (const auto& c : cases) {
    const auto s = game_registry::process_stem(c.name);
    EXPECT_EQ(s.stem, c.stem) << c.name;
    EXPECT_EQ(s.suffix_removed, c.removed) << c.name;
  }
  const std::vector<std::string> list{"game_dx11.exe"};
  // Both sides stem to "game", but "game.exe" lost no suffix and so must match exactly;
  // "GAME_DX12.EXE" lost one and matches by stem.
  EXPECT_FALSE(game_registry::name_matches(list, "game.exe"));
  EXPECT_TRUE(game_registry::name_matches(list, "GAME_DX12.EXE"));
  EXPECT_TRUE(game_registry::name_matches(list, "Game_DX11.exe"));
  EXPECT_FALSE(game_registry::name_matches({}, "game.exe"));
}

TEST(GameRegistry, AdditionsAreCheckedEntryByEntry) {
  const auto r = game_registry::assemble(R"({
    "$comment": "x", "unknown": 1,
    "extraProcessNames": {"csgo": ["CS2Beta.exe", "cs2.exe"], "newgame": ["ng2.exe"], "nosuch": ["x.exe"]},
    "extraGames": [
      {"id": "valorant", "displayName": "Dup", "processNames": ["dup.exe"]},
      {"id": "", "displayName": "Empty", "processNames": ["e.exe"]},
      {"id": "_x", "displayName": "Under", "processNames": ["u.exe"]},
      {"id": "a-b", "displayName": "Dash", "processNames": ["d.exe"]},
      {"id": "newgame", "displayName": "New", "processNames": ["NG.exe", "csgo.exe"], "extra": true},
      {"id": "newgame", "displayName": "Second", "processNames": ["ng3.exe"]}
    ]})");
  // Only the first "newgame" is added, 45 + 1: taken, empty or malformed ids are dropped one at a
  // time, and unknown keys do no harm.
  ASSERT_EQ(r.size(), 46U);
  EXPECT_EQ(r.games().back().display_name, "New");
  EXPECT_EQ(r.games().back().process_names, (std::vector<std::string>{"NG.exe", "csgo.exe"}));
  // Extra names are lowercased and appended, and one already listed is not repeated. They do not
  // reach games from "extraGames", so "ng2.exe" below finds nothing.
  EXPECT_EQ(r.find_by_id("csgo")->process_names, (std::vector<std::string>{"cs2.exe", "csgo.exe", "cs2beta.exe"}));
  EXPECT_EQ(r.find_by_process("csgo.exe")->id, "newgame");    // the later game owns the exact name
  EXPECT_EQ(r.find_by_process("csgo_dx12.exe")->id, "csgo");  // the first game keeps the stem
  EXPECT_EQ(r.find_by_process("ng.exe")->id, "newgame");
  EXPECT_EQ(r.find_by_process("ng2.exe"), nullptr);
  EXPECT_EQ(r.find_by_process("dup.exe"), nullptr);

  for (const char* bad : {"{not json", R"({"extraGames": [{"id": "x", "displayName": "X"}]})"}) {
    const auto b = game_registry::assemble(bad);
    EXPECT_EQ(b.size(), 45U) << bad;
    // This name comes from the embedded additions, so its absence shows that bad input leaves the
    // built-in games alone.
    EXPECT_EQ(b.find_by_process("modernwarfare.exe"), nullptr);
  }
  EXPECT_EQ(game_registry::assemble("{}").size(), 45U);
}

TEST(GameRegistry, KnownIdsAndKnownExecutables) {
  EXPECT_EQ(game_registry::known_game_id("valorant"), "valorant");
  EXPECT_EQ(game_registry::known_game_id("cod_mw3"), "cod_mw3");
  for (std::string bad : {std::string("\xE4\xB8\xAD\xE6\x96\x87_game"), std::string(65, 'a'), std::string("unknown_game"),
                          std::string("Valorant"), std::string()})
    EXPECT_FALSE(game_registry::known_game_id(bad)) << bad;
  EXPECT_TRUE(is_known_game_exe("FF14.EXE"));
  EXPECT_TRUE(is_known_game_exe("league of legends.exe"));
  // "cs2.exe" belongs to a registry game yet is not known here, so this check cannot stand in for
  // a registry lookup.
  EXPECT_FALSE(is_known_game_exe("cs2.exe"));
  EXPECT_FALSE(is_known_game_exe(" wow.exe"));
}

}  // namespace
}  // namespace kavrel::game
