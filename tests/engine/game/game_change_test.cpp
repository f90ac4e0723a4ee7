// The gaming services following the detected game: the hook that starts and
// stops games in gaming mode and loads or unloads their voice profiles in the
// background, the host's game-audio reports, the application list, and the
// current game's NPC filter with its counters.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/runtime.h"
#include "engine/game/game_change.h"
#include "engine/resources/resource_acquire.h"
#include "engine/host/event_sink.h"
#include "tests/engine/voice_profile/bundle_files.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::npc_filter {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::CapturedLog;
using kavrel::testing::TempDir;

using Events = voice_profile::testing::EventLines;

// Each test gets its own hook, runtime and on-disk store, plus a recording event sink that the
// test can read back. The store holds bundles for alpha and beta alone, so the tests use gamma
// when they need a load to fail.
class GameChange : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempDir::create("kavrel-game-change-");
    ASSERT_TRUE(made.has_value()) << made.error();
    tmp_.emplace(std::move(*made));
    root_ = tmp_->path() / "voice_profiles";
    for (const char* game : {"alpha", "beta"})
      voice_profile::testing::write_bundle(root_ / "games" / game / "en", game, 2);
    auto rt = runtime::Runtime::create(runtime::RuntimeOptions{"game-change", 2, "", 8, std::chrono::milliseconds(1000)});
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
    // The resource slot starts empty. Loading alpha or beta from disk works without it, while a
    // profile that is not on disk ends in the "ResourceManager not initialized" failure.
    auto services = game::build_services(std::make_shared<voice_profile::ResourceSlot>(std::nullopt), *rt_,
                                         voice_profile::VoiceProfileStore(root_));
    // The sink is passed as a callable that captures the shared pointer by value, so it does not
    // depend on the fixture's member staying alive.
    hook_ = std::make_unique<GameChangeHook>([events = events_] { return events; }, std::move(services), *rt_);
  }
  void TearDown() override {
    // gtest runs TearDown even when an ASSERT ended SetUp early, so the hook may never have been
    // built.
    if (hook_) {
      EXPECT_TRUE(hook_->wait_for_load(std::chrono::seconds(30)));
    }
    // The hook was built on the runtime, so it is destroyed first.
    hook_.reset();
    rt_.reset();
  }

  // Reports a game (or none) and waits for the load it may have started.
  void report(std::optional<ChangedGame> game) {
    hook_->on_game_changed(game);
    // A failed ASSERT in a helper returns from the helper alone; the calling test still goes on to
    // its own checks.
    ASSERT_TRUE(hook_->wait_for_load(std::chrono::seconds(30)));
  }
  static ChangedGame game(std::string id, std::optional<std::string> app = std::nullopt) {
    return {std::move(id), std::move(app), std::nullopt, 4242};
  }
  // Reads the game held by gaming mode, whereas loaded() asks the matcher whose profile it holds.
  // The two may differ: a game with its audio off, or with a failed load, is current while nothing
  // is loaded.
  std::optional<std::string> current() const {
    auto g = hook_->services().gaming->current_game();
    return g ? std::optional(g->game_id) : std::nullopt;
  }
  std::optional<std::string> loaded() const { return hook_->services().profiles->matcher()->loaded_game_id(); }
  // The profile events after the first `from`, by name and game (gaming mode's own events are
  // its tests' business).
  std::vector<std::string> events_since(std::size_t from) const {
    std::vector<std::string> out;
    const auto all = events_->seen();
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto& e = all[i];
      if (e.starts_with("gaming-mode-event ") || e.starts_with("npc-state ")) continue;
      const auto at = e.find("\"game_id\":\"");
      // Cuts a line down to name and game: `profile-unloaded {"game_id":"alpha"}` becomes
      // `profile-unloaded:alpha`. The 11 is the length of the `"game_id":"` marker, so the id runs
      // from there to the next quote. An event without that field gives its name and a bare colon.
      out.push_back(e.substr(0, e.find(' ')) + ":" +
                    (at == std::string::npos ? "" : e.substr(at + 11, e.find('"', at + 11) - at - 11)));
    }
    return out;
  }
  std::size_t load_attempts(const CapturedLog& log) const {
    std::size_t n = 0;
    // The comparison adds 1 for each line that holds the text, so this counts attempts, whether or
    // not the load succeeded.
    for (const auto& line : log.snapshot()) n += line.find("[PROFILE] ensure_profile_loaded: game=") != std::string::npos;
    return n;
  }

  std::optional<TempDir> tmp_;
  fs::path root_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::unique_ptr<GameChangeHook> hook_;
};

TEST_F(GameChange, AStartedGameLoadsItsProfileAndTheSameReportAgainChangesNothing) {
  CapturedLog log(log::Level::info);
  report(game("alpha"));
  EXPECT_EQ(current(), "alpha");
  EXPECT_EQ(loaded(), "alpha");
  EXPECT_TRUE(log.contains("[PROFILE] Loaded 2 NPCs for alpha"));
  // Compares pointers: gaming mode has to filter with the same matcher object that the lifecycle
  // fills, otherwise a loaded profile would not reach the filter.
  EXPECT_EQ(hook_->services().gaming->matcher(), hook_->services().profiles->matcher());
  EXPECT_EQ(hook_->services().gaming->event_sink(), events_);
  // Taken once the first load is over, so that events_since(before) covers the repeated report
  // alone.
  const std::size_t before = events_->seen().size();
  report(game("alpha"));
  EXPECT_EQ(load_attempts(log), 1u);
  EXPECT_EQ(events_since(before), std::vector<std::string>{});
  EXPECT_EQ(loaded(), "alpha");
}

TEST_F(GameChange, SwitchingGamesStopsAndUnloadsTheOldOneBeforeTheNewOneLoads) {
  report(game("alpha"));
  const std::size_t before = events_->seen().size();
  // Subscribed after alpha started, so alpha's own start is not in the channel and the first event
  // read below is its stop.
  auto receiver = hook_->services().gaming->subscribe_game_events();
  report(game("beta"));
  EXPECT_EQ(current(), "beta");
  EXPECT_EQ(loaded(), "beta");
  // The order is the point here: the old profile has to be gone before the new load begins, and
  // the list would also show a repeated or extra profile event.
  EXPECT_EQ(events_since(before), (std::vector<std::string>{"profile-unloaded:alpha", "profile-loading-started:beta",
                                                            "profile-loaded:beta"}));
  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<game::game_events::Stopped>(*first));
  EXPECT_EQ(std::get<game::game_events::Stopped>(*first).game_id, "alpha");
  auto second = receiver.try_recv();
  ASSERT_TRUE(second);
  // std::get throws if the event is of another kind, which also fails the test.
  EXPECT_EQ(std::get<game::game_events::Started>(*second).game_id, "beta");

  // The game stopped: gaming mode holds none and the profile is gone.
  report(std::nullopt);
  EXPECT_EQ(current(), std::nullopt);
  EXPECT_EQ(loaded(), std::nullopt);
  EXPECT_EQ(events_since(before).back(), "profile-unloaded:beta");
}

TEST_F(GameChange, AGameWhoseAudioTheHostTurnsOffLoadsNothingUntilItIsHeardAgain) {
  CapturedLog log(log::Level::info);
  hook_->services().game_audio->set_apps({"beta.exe"});
  report(game("beta", " Beta.EXE "));
  EXPECT_EQ(current(), "beta");
  EXPECT_EQ(loaded(), std::nullopt);
  // Zero attempts shows that the load was skipped; a load that was tried and failed would leave
  // loaded() empty as well.
  EXPECT_EQ(load_attempts(log), 0u);
  EXPECT_TRUE(log.contains("[GAMING] beta's audio is turned off by the host: no speaker encoder, no NPC profile"));
  EXPECT_TRUE(log.contains("[GAMING] Game audio turned off by the host: no NPC filtering"));
  EXPECT_TRUE(hook_->services().gaming->state().game_audio_off.load());

  hook_->services().game_audio->set_apps({});
  // The id is the same as the current game's, and a plain repeat would change nothing. The load
  // starts because the audio went from off to heard.
  report(game("beta", "beta.exe"));
  EXPECT_EQ(loaded(), "beta");
  EXPECT_TRUE(log.contains("[GAMING] Game audio heard again"));
  EXPECT_FALSE(hook_->services().gaming->state().game_audio_off.load());
}

TEST_F(GameChange, TheRunningGamesAudioTurnedOffUnloadsItsProfileOnce) {
  report(game("alpha", "alpha.exe"));
  ASSERT_EQ(loaded(), "alpha");
  hook_->services().game_audio->set_apps({"alpha*"});
  // Counted after set_apps, so the unload is expected from the next report and not from the list
  // change itself.
  const std::size_t before = events_->seen().size();
  report(game("alpha", "alpha.exe"));
  EXPECT_EQ(loaded(), std::nullopt);
  EXPECT_EQ(events_since(before), std::vector<std::string>{"profile-unloaded:alpha"});
  // The audio is already off and the profile already gone, so a further report must not announce a
  // second unload.
  report(game("alpha", "alpha.exe"));
  EXPECT_EQ(events_since(before).size(), 1u);
  EXPECT_EQ(current(), "alpha");
}

TEST_F(GameChange, NoGameWhileNoneRunsOnlyReportsTheAudioHeard) {
  CapturedLog log(log::Level::info);
  // Marks alpha on the lifecycle directly, with no game ever reported. That leaves an audio-off
  // state to clear even though gaming mode holds no game.
  hook_->services().profiles->set_game_audio_off("alpha");
  report(std::nullopt);
  // Looks at the unfiltered list, so gaming mode's own events would fail this too, unlike a check
  // through events_since.
  EXPECT_TRUE(events_->seen().empty());
  EXPECT_TRUE(log.contains("[GAMING] Game audio heard again"));
  EXPECT_FALSE(log.contains("Game stopped"));
  // The lifecycle no longer holds a game with its audio off: a load goes ahead.
  report(game("alpha"));
  EXPECT_EQ(loaded(), "alpha");
}

TEST_F(GameChange, AProfileThatFailsToLoadIsLoggedAsAWarning) {
  CapturedLog log(log::Level::warn);
  report(game("gamma"));
  // A failed load does not undo the start: gaming mode keeps the game, just without a profile.
  EXPECT_EQ(current(), "gamma");
  EXPECT_EQ(loaded(), std::nullopt);
  EXPECT_TRUE(log.contains("[PROFILE] Failed to load profile for gamma: ")) << ::testing::PrintToString(log.snapshot());
}

// A second load of a profile already being loaded stays silent; the first one's failure is logged.
TEST_F(GameChange, ALoadOfAProfileAlreadyBeingLoadedLeavesNoLogLine) {
  CapturedLog log(log::Level::info);
  auto slot = std::make_shared<voice_profile::ResourceSlot>(std::nullopt);
  // Built apart from the fixture's services because the test must hold the lock of the very slot
  // that this lifecycle uses.
  auto profiles = std::make_shared<voice_profile::VoiceProfileLifecycle>(
      slot, std::make_shared<npc::NpcMatcher>(192, 0.5F, 0.3F), voice_profile::VoiceProfileStore(root_), *rt_);
  auto sink = std::make_shared<host::InertEventSink>();
  // The resource manager's slot held: the first load of a profile not on disk waits at its check.
  auto held = slot->lock_blocking();
  auto first = rt_->spawn(profile_load_task("gamma", profiles, sink));
  // Polls for up to 30 seconds (3000 times 10 ms) until the log shows the first load under way;
  // starting the second any earlier could let it become the first.
  for (int i = 0; i < 3000 && !log.contains("Profile for gamma/en not found on disk"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(log.contains("Profile for gamma/en not found on disk"));
  // Runs to its end while the slot is still locked, so the second load must return without waiting
  // for the slot. If it did wait, this call would hang, as the unlock comes after it.
  ASSERT_TRUE(rt_->block_on(profile_load_task("gamma", profiles, sink)));
  held.unlock();
  ASSERT_TRUE(first.join());
  std::size_t failures = 0;
  for (const auto& line : log.snapshot())
    failures += line.find("[PROFILE] Failed to load profile for gamma") != std::string::npos;
  // Both tasks are over by now, so the single failure line belongs to the first load, which found
  // the slot empty once it was unlocked.
  EXPECT_EQ(failures, 1u);
  EXPECT_TRUE(log.contains("[PROFILE] Failed to load profile for gamma: ResourceManager not initialized"));
  EXPECT_FALSE(log.contains("already being loaded"));
}

TEST(GameAudioState, ListsAnApplicationByNameOrPrefixAfterTrimmingAndAsciiLowerCasing) {
  // One exact name, one prefix and one name with a non-ASCII first letter. The star may stand for
  // nothing, so `steam*` also lists plain `steam`, but it is anchored at the start and leaves out
  // `mysteam.exe`.
  game::GameAudioState state({"game.exe", "steam*", "\xc3\x89lan.exe"});
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},
      {"   ", false},
      {"", false},
      {"game.exe", true},
      {"  GAME.exe\t", true},
      {"\xe3\x80\x80game.exe\xc2\xa0", true},  // ideographic and no-break spaces
      {"game.exe2", false},
      {"steam", true},
      {"SteamWebHelper", true},
      {" steam_overlay.exe ", true},
      {"mysteam.exe", false},
      {"\xc3\x89lan.exe", true},
      {"\xc3\xa9lan.exe", false},  // non-ASCII capitals are not lower-cased
  };
  for (const auto& [app, listed] : cases) EXPECT_EQ(state.lists_app(app), listed) << app.value_or("(none)");
  // Capture is refused even for a listed name, and the refusal leaves no captured application
  // behind.
  EXPECT_EQ(state.capture("game.exe"), std::unexpected(std::string(game::kNoAppCapture)));
  EXPECT_EQ(state.captured_app(), std::nullopt);
}

TEST(GamingMode, TheCurrentGamesFilterJudgesAndCountsLinesAndTheProfileLanguageRebuildsIt) {
  game::GamingModeManager manager;
  const std::vector<float> line(16000, 0.0F);
  EXPECT_EQ(manager.judge_voice_line(line, true), std::nullopt);  // no game, no filter
  manager.on_game_started({"alpha", "Alpha", std::nullopt, std::nullopt});
  const auto filter = manager.npc_filter();
  ASSERT_TRUE(filter);
  // Only the presence of a verdict matters here, not which one it is.
  EXPECT_TRUE(manager.judge_voice_line(line, true).has_value());
  EXPECT_TRUE(manager.judge_game_stream_line(line, true).has_value());
  manager.count_translated();
  const auto stats = manager.stats();
  // The two judged lines count, one voice and one stream; the call made before the game started
  // does not. Judging never raises `translated`, which moves only through count_translated.
  EXPECT_EQ(stats.total_segments, 2u);
  EXPECT_EQ(stats.translated, 1u);
  EXPECT_EQ(stats.current_game, "alpha");
  manager.set_npc_profile_language("en");  // unchanged: the filter stays
  EXPECT_EQ(manager.npc_filter(), filter);
  manager.set_npc_profile_language("ja");
  // Compared by pointer: a new language replaces the filter object, while setting the same one
  // keeps it.
  EXPECT_NE(manager.npc_filter(), filter);
  EXPECT_EQ(manager.npc_profile_language(), "ja");
  manager.on_game_stopped("alpha");
  EXPECT_EQ(manager.npc_filter(), nullptr);
  EXPECT_EQ(manager.current_game(), std::nullopt);
}

}  // namespace
}  // namespace kavrel::npc_filter
