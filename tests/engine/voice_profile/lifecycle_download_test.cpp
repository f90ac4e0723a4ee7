/*
 * Takes a profile from a manifest entry to the matcher: a zipped bundle is published through the
 * download fixture, and ensure_profile_loaded has to find it, fetch it, install it under the
 * store's folder and load it. The lifecycle here shares the fixture's core, so the manifest and
 * the data folder are the ones publish works with. Results are read from three places: the
 * returned count or error, the events sent, and the game the matcher holds.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/voice_profile/lifecycle.h"
#include "tests/engine/resources/download_fixture.h"
#include "tests/engine/resources/zip_helpers.h"
#include "tests/engine/voice_profile/bundle_files.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::voice_profile {
namespace {

namespace fs = std::filesystem;

using Names = testing::EventLines;

// A game's profile published on the stand-in, fetched through the engine's own resource manager.
class ProfileDownload : public resources::testing::DownloadRoad {
 protected:
  void SetUp() override {
    DownloadRoad::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so it is tested here
    // before core_ and the other base members are used.
    if (HasFatalFailure()) return;
    slot_ = std::make_shared<ResourceSlot>(resources::ManagerParts{core_, urls_, engine_, nullptr});
    // 192 is also the default width of write_bundle; the matcher refuses a bundle of another
    // width.
    matcher_ = std::make_shared<npc::NpcMatcher>(192, 0.5F, 0.3F);
    life_ = std::make_unique<VoiceProfileLifecycle>(slot_, matcher_,
                                                    VoiceProfileStore(core_->data_dir() / "voice_profiles"),
                                                    resources::testing::rt());
  }
  // The bundle's two files zipped as the stand-in serves them.
  std::string bundle_zip(std::uint32_t npcs) {
    const fs::path scratch = dir_ / "scratch";
    testing::write_bundle(scratch, "game", npcs);
    // Binary mode keeps the float bytes unchanged on platforms that translate line ends.
    auto read = [](const fs::path& p) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
    // Both files sit in a folder inside the zip, yet the first test expects them directly in
    // games/game/en after installing.
    return resources::testing::zip_bytes(
        {{"p/metadata.json", read(scratch / "metadata.json")}, {"p/embeddings.bin", read(scratch / "embeddings.bin")}});
  }

  std::shared_ptr<ResourceSlot> slot_;
  std::shared_ptr<npc::NpcMatcher> matcher_;
  std::unique_ptr<VoiceProfileLifecycle> life_;
  std::shared_ptr<Names> events_ = std::make_shared<Names>();
};

TEST_F(ProfileDownload, AListedProfileIsDownloadedInstalledAndLoaded) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  publish("npc_profile/game/en", "game-en.zip", bundle_zip(3), {}, resources::ResourceCategory::NpcProfile);
  EXPECT_TRUE(resources::testing::run(life_->profile_available("game", "en")));
  // No native language was set, so "en" is used. Nothing is on disk yet, which is why the first
  // event gives "download" as its source.
  const LoadResult r = resources::testing::run(life_->ensure_profile_loaded("game", events_));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, 3U);
  EXPECT_EQ(matcher_->loaded_game_id(), "game");
  EXPECT_TRUE(files_present(core_->data_dir() / "voice_profiles" / "games" / "game" / "en"));
  const auto seen = events_->seen();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0], R"(profile-loading-started {"game_id":"game","language":"en","source":"download"})");
  EXPECT_TRUE(seen[1].starts_with("profile-loaded ")) << seen[1];
}

TEST_F(ProfileDownload, AFailedDownloadIsADownloadStageError) {
  // The profile is listed, so the manifest check passes and the failure comes from fetching the
  // archive.
  publish("npc_profile/game/en", "game-en.zip", bundle_zip(1), url("missing.zip"),
          resources::ResourceCategory::NpcProfile);
  const LoadResult r = resources::testing::run(life_->ensure_profile_loaded("game", events_));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Profile download failed for game/en: ")) << r.error();
  const auto seen = events_->seen();
  // back() below needs at least one event.
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().find(R"("stage":"download")"), std::string::npos) << seen.back();
  EXPECT_EQ(matcher_->loaded_game_id(), std::nullopt);
}

}  // namespace
}  // namespace kavrel::voice_profile
