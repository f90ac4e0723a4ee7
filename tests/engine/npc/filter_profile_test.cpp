/*
 * Checks where per-game filter profiles are looked up, how their JSON is read, and what
 * load_filter_profile returns and logs when a file is missing, malformed or asked for with an
 * unsafe id. The fixture points XDG_DATA_HOME at a temporary folder, so the path functions and the
 * loader work there while tests plant files. Most loader tests capture the log as well, because
 * the returned profile alone does not tell why a fallback was chosen.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/npc/data_paths.h"
#include "engine/npc/filter_profile.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::npc {
namespace {

using kavrel::testing::CapturedLog;
using kavrel::testing::ScopedEnv;
using kavrel::testing::TempDir;

class FilterProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("kavrel-npc-profile-");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // temporary data folder.
    ASSERT_TRUE(dir) << dir.error();
    home_.emplace(std::move(*dir));
    env_.emplace("XDG_DATA_HOME", home_->path().string());
  }
  // Spells the path out by hand instead of calling filter_profile_path, so that the path test
  // compares against an independent value.
  std::filesystem::path profile_file(const std::string& game) const {
    return home_->path() / "kavrel" / "data" / "filter_profiles" / (game + ".json");
  }
  void write(const std::string& game, std::string_view text) const {
    kavrel::testing::write_file(profile_file(game), text);
  }

  // Both are optional because they can only be built in SetUp. Members are destroyed in reverse
  // order, so env_ goes before the folder its variable names.
  std::optional<TempDir> home_;
  std::optional<ScopedEnv> env_;
};

TEST_F(FilterProfileTest, PathsLieUnderTheDataFolderAndRefuseUnsafeIds) {
  EXPECT_EQ(paths::filter_profile_path("valorant"), profile_file("valorant"));
  EXPECT_EQ(paths::fingerprint_db_path("valorant", "en"),
            home_->path() / "kavrel/data/npc_fingerprints/valorant/en.kfp");
  // A refused id gives no path at all, rather than a cleaned-up one. Capitals are refused along
  // with separators, so "Valorant" does not fall back to "valorant".
  for (const char* bad : {"../etc", "a/b", "", "Valorant", "x\\y"}) {
    EXPECT_FALSE(paths::filter_profile_path(bad)) << bad;
    EXPECT_FALSE(paths::fingerprint_db_path(bad, "en")) << bad;
  }
  for (const char* bad : {"", "../en", "e/n", "en.kfp"}) EXPECT_FALSE(paths::fingerprint_db_path("valorant", bad)) << bad;
}

TEST_F(FilterProfileTest, FileContentsReadWithTheirDefaults) {
  struct Case {
    const char* name;
    const char* text;
    GameFilterProfile want;
  };
  GameFilterProfile defaults;
  defaults.game_id = "valorant";

  // Giving one key of a rule must leave its other fields at their usual values.
  GameFilterProfile votes_only = defaults;
  votes_only.keep_rule.votes_required = 3;

  GameFilterProfile empty_residual = defaults;
  empty_residual.residual_keep_rule = KeepRuleParams{};  // field defaults, not the residual ones

  // The id inside the file wins over the one asked for: loading "valorant" here returns "apex".
  GameFilterProfile other_game = defaults;
  other_game.game_id = "apex";
  other_game.tuned = true;

  // The array form fills fields by position and may stop early. The rule at its end gives only
  // 5500 and 17, so the last two rule fields, 0.8 and 2, come from the defaults.
  GameFilterProfile as_array = defaults;
  as_array.schema_version = 2;
  as_array.tuned = true;
  as_array.has_ingame_vc = false;
  as_array.fingerprint_langs = {"en", "ja"};
  as_array.fp_threshold = 7;
  as_array.keep_rule = KeepRuleParams{5500.0F, 17.0F, 0.8F, 2};

  const Case cases[] = {
      {"empty object", " {} \n", defaults},
      {"rule with only votes", R"({"keep_rule": {"votes_required": 3}})", votes_only},
      {"empty residual rule", R"({"residual_keep_rule": {}, "unknown_key": [1, 2]})", empty_residual},
      {"another game's id is kept", R"({"game_id": "apex", "tuned": true})", other_game},
      {"array form", R"([2, "", true, false, ["en", "ja"], 7, true, 0, [5500.0, 17.0]])", as_array},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("valorant", c.text);
    // A fresh capture for each row keeps a line logged for an earlier one from satisfying the
    // check.
    CapturedLog log(log::Level::info);
    EXPECT_EQ(load_filter_profile("valorant"), c.want);
    const std::string line = "[GAMING] filter profile loaded from " + profile_file("valorant").string() + " (tuned=" +
                             (c.want.tuned ? "true" : "false") + ", vc=" + (c.want.has_ingame_vc ? "true" : "false") +
                             ")";
    EXPECT_TRUE(log.contains(line));
  }
}

TEST_F(FilterProfileTest, MissingOrMalformedFilesFallBack) {
  // These values are pinned one by one because the table below compares loaded profiles with
  // built_in itself and would not notice a change in them.
  GameFilterProfile built_in = built_in_filter_profile();
  EXPECT_TRUE(built_in.tuned);
  EXPECT_TRUE(built_in.has_ingame_vc);
  EXPECT_EQ(built_in.fp_hard_threshold, 30U);
  EXPECT_EQ(built_in.fp_threshold, 10U);
  EXPECT_EQ(built_in.residual_keep_rule, kDefaultResidualKeepRule);

  struct Case {
    const char* name;
    std::string game;
    std::optional<std::string> text;  // none: no file
    bool want_built_in;
    bool want_warning;
  };
  // A warning is wanted exactly when a file exists but cannot be read; a missing file falls back
  // without one. The fallback depends on the game, so a broken overwatch file still gives the
  // tuned built-in. The surplus row has eleven elements, and the bad rule has five values where a
  // rule has four fields.
  const Case cases[] = {
      {"no file, built-in game", "overwatch", std::nullopt, true, false},
      {"no file, other game", "valorant", std::nullopt, false, false},
      {"capital letter is another game", "Overwatch", std::nullopt, false, false},
      {"key given twice", "overwatch", R"({"tuned": false, "tuned": true})", true, true},
      {"wrong type", "valorant", R"({"fp_threshold": "ten"})", false, true},
      {"text after the value", "valorant", R"({} x)", false, true},
      {"surplus array element", "valorant", R"([1, "", true, true, [], 10, true, 0, {}, {}, 5])", false, true},
      {"bad rule array", "overwatch", R"({"keep_rule": [1, 2, 3, 4, 5]})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the whole profile folder so that a file from an earlier row cannot be loaded in this
    // one. The name "x" only serves to reach the parent folder.
    std::filesystem::remove_all(profile_file("x").parent_path());
    if (c.text) write(c.game, *c.text);
    CapturedLog log(log::Level::info);
    const GameFilterProfile got = load_filter_profile(c.game);
    if (c.want_built_in) {
      EXPECT_EQ(got, built_in);
      EXPECT_TRUE(log.contains("[GAMING] built-in filter profile for overwatch (tuned)"));
    } else {
      // Other games get a default profile that carries nothing but the requested id.
      GameFilterProfile want;
      want.game_id = c.game;
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(log.contains("unparseable ("), c.want_warning);
    if (c.want_warning) {
      // The reason between the parentheses is not pinned, so only the text on either side of it is
      // checked.
      EXPECT_TRUE(log.contains("[GAMING] filter profile " + profile_file(c.game).string() + " unparseable ("));
      EXPECT_TRUE(log.contains("), using template"));
    }
  }
}

TEST_F(FilterProfileTest, UnsafeGameIdNeverReachesTheFileSystemOrTheLog) {
  // A profile planted where "../<id>" would lead must not be read.
  kavrel::testing::write_file(profile_file("x").parent_path().parent_path() / "secret.json", R"({"tuned": true})");
  // The planted file says tuned is true, so an untuned result shows it was not read. The id still
  // comes back unchanged in the profile; only the log leaves it out.
  CapturedLog log(log::Level::info);
  const GameFilterProfile got = load_filter_profile("../secret");
  EXPECT_FALSE(got.tuned);
  EXPECT_EQ(got.game_id, "../secret");
  EXPECT_FALSE(log.contains("../secret"));
  EXPECT_TRUE(log.contains("untuned, game stream passes through"));
}

TEST_F(FilterProfileTest, UntunedGameIsLoggedWithItsId) {
  CapturedLog log(log::Level::info);
  (void)load_filter_profile("valorant");
  // In contrast to the unsafe id above, a well-formed one is named in the message.
  EXPECT_TRUE(log.contains("[GAMING] no filter profile for valorant \u2014 untuned, game stream passes through"));
}

}  // namespace
}  // namespace kavrel::npc
