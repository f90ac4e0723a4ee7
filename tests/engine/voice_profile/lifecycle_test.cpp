/*
 * Drives the voice-profile lifecycle on a real runtime, mostly with profiles already on disk and
 * no resource manager. ensure_profile_loaded picks a language, looks on disk, falls back to a
 * download, and hands the bundle to the matcher, reporting its steps to the event sink. The tests
 * compare the returned count or error with the events and with what the matcher holds afterwards.
 * Bundles are given different NPC counts where a test has to tell which one was loaded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_manager_core.h"
#include "engine/voice_profile/lifecycle.h"
#include "tests/engine/voice_profile/bundle_files.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::voice_profile {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::CapturedLog;
using kavrel::testing::TempDir;
using Event = std::pair<std::string, std::string>;

// Keeps each event as its name and payload text, in the order sent. The lock is needed because a
// spawned load can send events while the test thread reads them.
class Events final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m_);
    seen_.emplace_back(std::string(name), payload.dump());
  }
  // Returns a copy made under the lock, so the caller can go through it while a load is still
  // adding events.
  std::vector<Event> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  mutable std::mutex m_;
  std::vector<Event> seen_;
};

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempDir::create("kavrel-profile-life-");
    ASSERT_TRUE(made.has_value()) << made.error();
    tmp_.emplace(std::move(*made));
    root_ = tmp_->path() / "voice_profiles";
    fs::create_directories(root_ / "games");
    auto rt = runtime::Runtime::create(runtime::RuntimeOptions{"profile-test", 2, "", 8, std::chrono::milliseconds(1000)});
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
    matcher_ = std::make_shared<npc::NpcMatcher>(192, 0.5F, 0.3F);
    // The slot is empty: a profile missing on disk cannot be downloaded and ends with
    // "ResourceManager not initialized".
    life_ = std::make_unique<VoiceProfileLifecycle>(std::make_shared<ResourceSlot>(std::nullopt), matcher_,
                                                    VoiceProfileStore(root_), *rt_);
  }
  void TearDown() override {
    // The lifecycle was given *rt_, so it is destroyed before the runtime.
    life_.reset();
    rt_.reset();
  }
  fs::path dir(std::string_view game, std::string_view language) { return root_ / "games" / game / language; }
  // Two layers can fail: the task itself and the load inside it. A failed task is recorded as a
  // test failure and turned into an error value, so callers compare a single LoadResult.
  LoadResult ensure(const std::string& game) {
    auto r = rt_->block_on(life_->ensure_profile_loaded(game, events_));
    EXPECT_TRUE(r.has_value());
    return r ? *r : LoadResult(std::unexpected("join failed"));
  }

  std::optional<TempDir> tmp_;
  fs::path root_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<npc::NpcMatcher> matcher_;
  std::unique_ptr<VoiceProfileLifecycle> life_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

TEST_F(Lifecycle, LoadsTheNativeProfileFromDiskOnceAndUnloadsIt) {
  testing::write_bundle(dir("overwatch", "ja"), "overwatch", 3);
  life_->set_native_language("ja");
  std::vector<std::string> told;
  life_->set_language_callback(
      std::make_shared<std::function<void(std::string_view)>>([&](std::string_view l) { told.emplace_back(l); }));

  EXPECT_EQ(ensure("overwatch"), LoadResult(3));
  EXPECT_EQ(matcher_->loaded_game_id(), "overwatch");
  EXPECT_EQ(matcher_->loaded_language(), "ja");
  EXPECT_EQ(ensure("overwatch"), LoadResult(3));  // already loaded: nothing sent
  // The callback is told the language on each ensure call, even when the profile is already
  // loaded.
  EXPECT_EQ(told, (std::vector<std::string>{"ja", "ja"}));

  // Unloading on behalf of a game that is not the loaded one must change nothing and send nothing.
  life_->unload_if_game_loaded("other", events_);
  EXPECT_EQ(matcher_->loaded_npc_count(), 3U);
  life_->unload_profile(events_);
  EXPECT_EQ(matcher_->loaded_game_id(), std::nullopt);

  const auto seen = events_->seen();
  // Two loads and two unload calls give three events: the repeated load and the unload for "other"
  // are silent.
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0], Event(
                         "profile-loading-started", R"({"game_id":"overwatch","language":"ja","source":"disk"})"));
  EXPECT_EQ(seen[1].first, "profile-loaded");
  // The load time varies from run to run, so the payload is parsed and the time checked by type
  // alone.
  const auto loaded = nlohmann::json::parse(seen[1].second);
  EXPECT_EQ(loaded["npc_count"], 3);
  EXPECT_TRUE(loaded["load_time_ms"].is_number_integer());
  EXPECT_EQ(seen[2], Event("profile-unloaded",
                                                         R"({"game_id":"overwatch","language":"ja"})"));
}

TEST_F(Lifecycle, WithoutAResourceManagerAMissingProfileFallsBackToEnglish) {
  testing::write_bundle(dir("game", "en"), "game", 2);
  life_->set_native_language("fr");
  EXPECT_EQ(ensure("game"), LoadResult(2));
  EXPECT_EQ(matcher_->loaded_language(), "en");
  const auto seen = events_->seen();
  // The attempt in "fr" reports its own start and error before "en" starts, so an error event can
  // precede a load that succeeds.
  ASSERT_EQ(seen.size(), 4U);
  EXPECT_EQ(seen[0].second, R"({"game_id":"game","language":"fr","source":"download"})");
  EXPECT_EQ(seen[1], Event(
                         "profile-load-error",
                         R"({"error":"ResourceManager not initialized","game_id":"game","language":"fr","stage":"check"})"));
  EXPECT_EQ(seen[2].second, R"({"game_id":"game","language":"en","source":"disk"})");
  EXPECT_EQ(seen[3].first, "profile-loaded");
}

TEST_F(Lifecycle, AProfileTheManifestDoesNotListFailsAtTheCheck) {
  // A resource manager whose manifest lists nothing: no download is attempted.
  auto core = std::make_shared<resources::ResourceManagerCore>(
      resources::ResourceManagerConfig{tmp_->path() / "base", "http://127.0.0.1:9", 30, true},
      resources::ManagerFolders{tmp_->path() / "share" / "kavrel", false}, *rt_);
  ASSERT_TRUE(core->store().load());
  // The parts other than the core are null, so the refusal has to come from the manifest check,
  // before they are needed.
  auto slot = std::make_shared<ResourceSlot>(resources::ManagerParts{core, nullptr, nullptr, nullptr});
  VoiceProfileLifecycle life(slot, matcher_, VoiceProfileStore(root_), *rt_);
  auto available = rt_->block_on(life.profile_available("game", "en"));
  ASSERT_TRUE(available.has_value());
  // An unlisted profile is a plain "no" here, not an error.
  EXPECT_FALSE(*available);
  // Called directly with its language, so the choice of language and the fallback to "en" play no
  // part.
  auto r = rt_->block_on(life.download_and_load("game", "en", events_));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().starts_with("Profile for game/en not found in manifest: ")) << r->error();
  const auto seen = events_->seen();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].second, R"({"game_id":"game","language":"en","source":"download"})");
  EXPECT_EQ(nlohmann::json::parse(seen[1].second)["stage"], "check");
}

TEST_F(Lifecycle, ABrokenBundleIsALoadErrorAndLeavesTheLoadedProfile) {
  testing::write_bundle(dir("game", "en"), "game", 2);
  // This profile has to survive the three failed loads that follow, which break at different
  // steps: filling the matcher, converting the bundle and reading the files.
  EXPECT_EQ(ensure("game"), LoadResult(2));
  // Another game's bundle of the wrong width: the loader accepts it, the matcher does not.
  testing::write_bundle(dir("wide", "en"), "wide", 1, 256);
  const LoadResult wide = std::unexpected(
      std::string("Failed to load profile into matcher: Embedding dimension mismatch: expected 192, got 256"));
  EXPECT_EQ(ensure("wide"), wide);
  // An empty bundle is readable, as its two widths agree; it is the conversion that refuses it.
  testing::write_bundle(dir("empty", "en"), "empty", 0);
  const LoadResult empty = std::unexpected(std::string("Failed to convert bundle: Profile bundle is empty"));
  EXPECT_EQ(ensure("empty"), empty);
  testing::write_text(dir("cut", "en") / "metadata.json", testing::metadata("cut", "[]", 192));
  // Two rows of 192 floats take 16 + 2 x 192 x 4 = 1552 bytes; cutting 3 leaves the 1549 in the
  // error.
  testing::write_embeddings(dir("cut", "en") / "embeddings.bin", {.dim = 192, .count = 2}, -3);
  const LoadResult cut = std::unexpected(
      std::string("Failed to load profile bundle: File size mismatch: expected 1552 bytes, actual 1549 bytes"));
  EXPECT_EQ(ensure("cut"), cut);
  EXPECT_EQ(matcher_->loaded_game_id(), "game");
  const auto seen = events_->seen();
  EXPECT_EQ(seen.back().first, "profile-load-error");
  EXPECT_NE(seen.back().second.find(R"("stage":"load")"), std::string::npos);
}

TEST_F(Lifecycle, AGameWithItsAudioOffIsNotLoaded) {
  testing::write_bundle(dir("game", "en"), "game", 2);
  life_->set_game_audio_off("game");
  CapturedLog log(log::Level::info);
  // Audio off counts as a success with 0 NPCs, not as an error, and no event is sent although the
  // bundle is on disk.
  EXPECT_EQ(ensure("game"), LoadResult(0));
  EXPECT_TRUE(log.contains("[PROFILE] game's audio is turned off: its NPC profile is not loaded"));
  EXPECT_TRUE(events_->seen().empty());
  // Clearing the value lets the same call load the profile again.
  life_->set_game_audio_off(std::nullopt);
  EXPECT_EQ(ensure("game"), LoadResult(2));
}

TEST_F(Lifecycle, TheOverrideWinsAndTheDesktopLanguageServesWhenTheNativeIsMissing) {
  // The counts identify the language: 1 NPC means "de" was loaded, 4 means "ko". There is no "fr"
  // bundle.
  testing::write_bundle(dir("game", "de"), "game", 1);
  testing::write_bundle(dir("game", "ko"), "game", 4);
  life_->set_native_language("fr");
  life_->set_desktop_language("de");
  CapturedLog log(log::Level::info);
  EXPECT_EQ(ensure("game"), LoadResult(1));
  EXPECT_TRUE(log.contains("[PROFILE] game ships no NPC profile in 'fr'; using the desktop source language 'de' instead"));
  life_->set_game_language_override("ko");
  // The game is already loaded in "de"; the override must still replace that profile with the "ko"
  // one.
  EXPECT_EQ(ensure("game"), LoadResult(4));

  struct Row {
    std::optional<std::string> override_language;
    std::optional<std::string> desktop;
    bool native_available, desktop_available;
    std::string chosen;
  };
  // The native language is "fr" in each row. An override wins outright. Otherwise the desktop
  // language is chosen only if the native profile is unavailable and the desktop one is available;
  // with neither available, or no desktop language, "fr" stays.
  const std::vector<Row> rows = {
      {"ko", "de", false, true, "ko"},  {std::nullopt, "de", false, true, "de"},
      {std::nullopt, "de", true, true, "fr"}, {std::nullopt, "de", false, false, "fr"},
      {std::nullopt, "fr", false, true, "fr"}, {std::nullopt, std::nullopt, false, true, "fr"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(choose_profile_language(r.override_language, "fr", r.desktop, r.native_available, r.desktop_available),
              r.chosen);
  }
}

TEST_F(Lifecycle, AutomaticDesktopLanguageIsNone) {
  testing::write_bundle(dir("game", "ja"), "game", 1);
  life_->set_native_language("ja");
  for (const char* automatic : {"auto", ""}) {
    // A new capture for each round, so the line logged for "auto" cannot satisfy the check for the
    // empty string.
    CapturedLog log(log::Level::info);
    life_->set_desktop_language(automatic);
    EXPECT_TRUE(log.contains("[Profile] Desktop language updated to: None"));
  }
  CapturedLog log(log::Level::info);
  EXPECT_EQ(ensure("game"), LoadResult(1));
  // No desktop language: no availability query, so the store logged no lookup misses.
  EXPECT_FALSE(log.contains("Profile not found at"));
  // The same capture is still open, so it also records this change to a real language.
  life_->set_desktop_language("ko");
  EXPECT_TRUE(log.contains("[Profile] Desktop language updated to: Some(\"ko\")"));
}

// Two loads overlap here: the second must be refused while the first is in flight, and audio
// turned off in between must decide how the first ends.
TEST_F(Lifecycle, ASecondLoadOfTheSameProfileIsRefusedAndAudioOffWinsOverTheFirst) {
  auto slot = std::make_shared<ResourceSlot>(std::nullopt);
  VoiceProfileLifecycle life(slot, matcher_, VoiceProfileStore(root_), *rt_);
  // Holding the resource slot keeps the first load at its manifest check.
  auto guard = rt_->block_on(slot->lock());
  ASSERT_TRUE(guard.has_value());
  auto first = rt_->spawn(life.ensure_profile_loaded("game", events_));
  // Waits up to 12000 x 5 ms = 60 seconds for the first load to announce itself; starting the
  // second sooner could let it become the first.
  for (int i = 0; i < 12000 && events_->seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(events_->seen().size(), 1U);  // "profile-loading-started" is sent before the slot is locked

  auto second = rt_->block_on(life.ensure_profile_loaded("game", events_));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, LoadResult(std::unexpected(std::string("Profile for game (en) is already being loaded"))));
  // The refused call sends no event of its own, neither a start nor an error.
  EXPECT_EQ(events_->seen().size(), 1U);

  // Set while the first load is still held at the slot, so the load finds the audio off when it
  // goes on. Unlocking first would let it finish before the change.
  life.set_game_audio_off("game");
  guard->unlock();
  auto ended = first.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, LoadResult(0));  // whatever the attempt gave, the game's audio is off
  EXPECT_EQ(matcher_->loaded_game_id(), std::nullopt);
}

TEST_F(Lifecycle, RefusedGameIdsNeverReachTheDisk) {
  fs::create_directories(tmp_->path() / "outside" / "en");
  testing::write_bundle(tmp_->path() / "outside" / "en", "outside", 1);
  auto r = rt_->block_on(life_->load_profile_from_disk("../outside", "en", events_));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  // The first character, '.', already breaks the id rule. The text is the bare reason, without the
  // "Invalid ID format" prefix that load_bundle puts before it.
  EXPECT_EQ(r->error(), "ID must start with a lowercase or non-Latin alphabetic character");
  EXPECT_EQ(matcher_->loaded_game_id(), std::nullopt);
}

}  // namespace
}  // namespace kavrel::voice_profile
