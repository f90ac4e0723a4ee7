#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "engine/voice_profile/store.h"
#include "tests/engine/voice_profile/bundle_files.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::voice_profile {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::CapturedLog;
using kavrel::testing::TempDir;

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempDir::create("kavrel-profile-store-");
    ASSERT_TRUE(made.has_value()) << made.error();
    tmp_.emplace(std::move(*made));
    root_ = tmp_->path() / "voice_profiles";
    fs::create_directories(root_ / "games");
  }
  std::optional<TempDir> tmp_;
  fs::path root_;
};

TEST_F(Store, FindsACompleteBundleOnly) {
  const VoiceProfileStore store(root_);
  const fs::path dir = root_ / "games" / "overwatch" / "ja";
  EXPECT_EQ(store.resolve_profile_dir("overwatch", "ja"), dir);
  testing::write_text(dir / "metadata.json", "{}");
  CapturedLog log(log::Level::info);
  EXPECT_FALSE(store.find_profile_dir("overwatch", "ja"));
  EXPECT_TRUE(log.contains("[PROFILE] Profile not found at: " + dir.string()));
  testing::write_text(dir / "embeddings.bin", "");  // present counts, damage shows at load
  EXPECT_TRUE(store.find_profile_dir("overwatch", "ja"));
}

TEST_F(Store, RefusesWhatWouldLeaveTheRoot) {
  fs::create_directories(tmp_->path() / "outside" / "ja");
  testing::write_bundle(tmp_->path() / "outside" / "ja", "outside", 1);
  fs::create_directory_symlink(tmp_->path() / "outside", root_ / "games" / "linked");
  const VoiceProfileStore store(root_);
  struct Case {
    std::string game, language, error;
  };
  const std::vector<Case> cases = {
      {"Overwatch", "ja", "ID must start with a lowercase or non-Latin alphabetic character"},
      {"../x", "ja", "ID must start with a lowercase or non-Latin alphabetic character"},
      {"linked", "ja", "Rejected game_id 'linked': resolved path escapes profiles directory"},
      {"game", "../x", "Rejected language for game 'game': not a single path component"},
      {"game", "..", "Rejected language for game 'game': not a single path component"},
      {"game", "", "Rejected language for game 'game': not a single path component"},
  };
  for (const Case& c : cases) {
    auto r = store.resolve_profile_dir(c.game, c.language);
    ASSERT_FALSE(r.has_value()) << c.game << "/" << c.language;
    EXPECT_EQ(r.error(), c.error);
    CapturedLog log(log::Level::warn);
    EXPECT_FALSE(store.find_profile_dir(c.game, c.language));
    EXPECT_TRUE(log.contains("[PROFILE] Rejected profile lookup for '" + c.game + "': " + c.error));
  }
  // Nothing was created for the refused lookups.
  EXPECT_FALSE(fs::exists(root_ / "games" / "game"));
}

TEST_F(Store, WithoutARootNothingResolves) {
  const VoiceProfileStore store(std::nullopt);
  EXPECT_EQ(store.resolve_profile_dir("game", "en").error(), "Failed to get profiles directory");
  EXPECT_FALSE(store.find_profile_dir("game", "en"));
}

}  // namespace
}  // namespace kavrel::voice_profile
