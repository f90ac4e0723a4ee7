/*
 * Checks how NpcMatcher::profile_path() turns a game id into a folder below "games", on a real
 * directory tree with symbolic links. An id must first pass the naming rule; then the joined path
 * is resolved to see whether it stays inside the games folder. What comes back is the path as
 * joined, so links affect the decision but not the result.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/npc/npc_matcher.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::npc {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::TempDir;

// Each test gets its own tree. "elsewhere" lies beside voice_profiles, inside the temporary folder
// but outside "games", so a link can lead out without touching anything real.
class ProfilePath : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempDir::create("kavrel-npc-path-");
    ASSERT_TRUE(made.has_value()) << made.error();
    tmp_.emplace(std::move(*made));
    base_ = tmp_->path() / "voice_profiles";
    games_ = base_ / "games";
    fs::create_directories(games_);
    fs::create_directories(tmp_->path() / "elsewhere");
  }

  std::optional<TempDir> tmp_;
  fs::path base_;
  fs::path games_;
};

TEST_F(ProfilePath, RefusesIdsThatFailTheGameIdRuleBeforeAnyPathIsFormed) {
  struct Case {
    std::string id;
    std::string error;
  };
  // The first character has a rule of its own, which is why ".." and "/etc" get a different text
  // from "game/../../etc". In the latter the scan stops at the first bad character, the '/', and
  // names it.
  const std::vector<Case> cases = {
      {"", "ID cannot be empty"},
      {".hidden", "ID must start with a lowercase or non-Latin alphabetic character"},
      {"..", "ID must start with a lowercase or non-Latin alphabetic character"},
      {"/etc", "ID must start with a lowercase or non-Latin alphabetic character"},
      {"game/../../etc", "ID can only contain lowercase/CJK letters, digits, and underscores, found '/'"},
      {"game.x", "ID can only contain lowercase/CJK letters, digits, and underscores, found '.'"},
  };
  for (const auto& c : cases) {
    auto path = NpcMatcher::profile_path(base_, c.id);
    ASSERT_FALSE(path.has_value()) << c.id;
    EXPECT_EQ(path.error(), c.error) << c.id;
  }
}

TEST_F(ProfilePath, GivesTheGameFolderUnderGamesWhetherOrNotItExists) {
  fs::create_directory(games_ / "elden_ring");
  // Only "elden_ring" exists on disk; the other two show that a missing folder is no error. The
  // last id shows that letters outside Latin are allowed.
  for (const std::string id : {"elden_ring", "skyrim", "原神"}) {
    auto path = NpcMatcher::profile_path(base_, id);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, games_ / id);
  }
}

TEST_F(ProfilePath, FollowsSymbolicLinksAndKeepsOnlyFoldersInsideGames) {
  fs::create_directory(games_ / "real");
  fs::create_directory_symlink(games_ / "real", games_ / "alias");
  fs::create_directory_symlink(tmp_->path() / "elsewhere", games_ / "escape");
  // The target is never created, so the link exists but cannot be resolved.
  fs::create_directory_symlink(tmp_->path() / "missing", games_ / "dangling");

  auto alias = NpcMatcher::profile_path(base_, "alias");
  ASSERT_TRUE(alias.has_value()) << alias.error();
  EXPECT_EQ(*alias, games_ / "alias");  // as joined, not as resolved

  auto escape = NpcMatcher::profile_path(base_, "escape");
  ASSERT_FALSE(escape.has_value());
  EXPECT_EQ(escape.error(), "Rejected game_id 'escape': resolved path escapes profiles directory");

  // A link to nowhere is not a folder still to be made: it would lead outside.
  auto dangling = NpcMatcher::profile_path(base_, "dangling");
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error(), "Failed to resolve profile path for 'dangling': No such file or directory");
}

// The games folder has to be resolved like the game's own folder. If only the latter were, it
// would come out under the real base, not under the link, and be refused as outside.
TEST_F(ProfilePath, AGamesFolderReachedThroughALinkStillHoldsItsGames) {
  const fs::path linked_base = tmp_->path() / "linked_profiles";
  fs::create_directory_symlink(base_, linked_base);
  fs::create_directory(games_ / "skyrim");
  auto path = NpcMatcher::profile_path(linked_base, "skyrim");
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, linked_base / "games" / "skyrim");
}

}  // namespace
}  // namespace kavrel::npc
