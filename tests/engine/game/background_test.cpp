// The work a game change starts in the background: the biasing refresh, the per-game downloads
// in their order (with or without the pack sync), the two tasks of a host-named game, the
// Standard-tier re-evaluation and the speaker encoder's one-time set-up.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "engine/game/background.h"
#include "engine/game/gaming_mode.h"
#include "engine/game/gaming_services.h"
#include "engine/npc/speaker_encoder.h"
#include "engine/resources/resource_manager.h"
#include "engine/resources/resource_manager_core.h"
#include "engine/resources/resource_acquire.h"
#include "engine/voice_profile/lifecycle.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::game {
namespace {

using kavrel::testing::CapturedLog;
using namespace std::chrono_literals;

// What the hooks were asked, in order.
class Steps {
 public:
  // Hooks run on the runtime's threads while the test thread reads, so the mutex guards each
  // access and every add wakes a waiting test.
  void add(std::string step) {
    std::lock_guard lock(m_);
    steps_.push_back(std::move(step));
    cv_.notify_all();
  }
  // Succeeds as soon as at least n steps are recorded since the last clear, so steps beyond n
  // don't make it fail; after 30 seconds without them it returns false.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 30s, [&] { return steps_.size() >= n; });
  }
  // Hands out a copy made under the lock, so a test can compare or edit the list while hooks go on
  // adding.
  std::vector<std::string> all() {
    std::lock_guard lock(m_);
    return steps_;
  }
  // Restarts the count that wait_for looks at; a test that doesn't clear must wait for a
  // cumulative number.
  void clear() {
    std::lock_guard lock(m_);
    steps_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> steps_;
};

// The host's owned pack slots are process-wide: each test sets them and leaves them unset.
struct OwnedSlots {
  // An empty list still counts as a host that declares its slots, which is different from nullopt.
  // With false nothing is set, and the test relies on the previous guard having left the slots
  // unset.
  explicit OwnedSlots(bool declared) {
    if (declared) (void)resources::normalize_owned_slots(std::vector<ops::OwnedSlot>{});
  }
  // Unsets the slots whatever the constructor did, also when a failed ASSERT leaves the test
  // early.
  ~OwnedSlots() { (void)resources::normalize_owned_slots(std::nullopt); }
};

// Fixture around one runtime and one context. Each hook writes its name and argument to steps_ and
// answers with a fixed value, so a test runs a background task and then compares the recorded
// steps with the order it expects.
class Background : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = runtime::Runtime::create(runtime::RuntimeOptions{"game-background", 2, "", 4, 1000ms});
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
    context_ = std::make_shared<GamingContext>();
    context_->services = std::make_shared<GamingServices>();
    context_->services->gaming = std::make_shared<GamingModeManager>();
    // A plain pointer without ownership: rt_ keeps the runtime, so the hooks must not be used once
    // the fixture has dropped it.
    hooks_->runtime = rt_.get();
    // Short, so that the re-evaluation tests get past this delay quickly; one test raises it to
    // gain time before the task goes on.
    hooks_->tier_settle = 10ms;
    // Read on each call, so a test can flip qwen_ after install() and the next task sees the new
    // value.
    hooks_->qwen_installed = [this] { return qwen_.load(); };
    // The true returned here is what the refresh logs as applied=true.
    hooks_->set_qwen_biasing = [this](std::string text) {
      steps_.add("bias:" + text);
      return true;
    };
    // Records which game and which gaming state the terms were asked for: no game outside gaming
    // gives "terms:-:out", gaming without a game gives "terms:-:in".
    hooks_->biasing_terms = [this](std::optional<std::string> game, bool in_game) -> boost::asio::awaitable<std::string> {
      steps_.add("terms:" + game.value_or("-") + (in_game ? ":in" : ":out"));
      co_return std::string("abcdefghij\u00e9\u00e9");  // 10 ASCII letters and 2 two-byte letters
    };
    // The co_return makes the lambda a coroutine; it finishes without suspending, so the next step
    // can follow directly.
    hooks_->sync_game_manifest = [this](std::string game) -> boost::asio::awaitable<void> {
      steps_.add("manifest:" + game);
      co_return;
    };
    hooks_->queue_base_gaming_update = [this]() -> boost::asio::awaitable<void> {
      steps_.add("base");
      co_return;
    };
    hooks_->queue_game_hotwords = [this](std::string game) -> boost::asio::awaitable<void> {
      steps_.add("dictionaries:" + game);
      co_return;
    };
    // Answers with no client, so a pack sync leaves this one step in the record and a test can
    // count syncs by it.
    hooks_->pack_client = [this]() -> boost::asio::awaitable<std::shared_ptr<const resources::packs::PackClient>> {
      steps_.add("pack client");
      co_return nullptr;
    };
    // The step is recorded before the loop, so a test that sees it knows the decision is under
    // way. The loop sleeps with co_await and keeps no thread blocked. The coroutine reads its
    // captures through the lambda stored in hooks_, which therefore must stay in place until it
    // ends.
    hooks_->redecide_tier = [this](std::string text) -> boost::asio::awaitable<void> {
      steps_.add("tier:" + text);
      while (hold_decision_.load()) co_await runtime::sleep(5ms);
    };
  }
  // The context gets the same object that hooks_ points to, so a hook replaced or a delay changed
  // after this call still takes effect through the context.
  void install() { context_->background = hooks_; }

  // Drives the task to its end on the runtime while the test thread waits, so the steps of the
  // task itself are complete when this returns. The if constexpr drops the return for tasks that
  // give no value.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto done = rt_->block_on(std::move(task));
    EXPECT_TRUE(done.has_value());
    if constexpr (!std::is_void_v<T>) return std::move(*done);
  }

  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<GamingContext> context_;
  std::shared_ptr<BackgroundHooks> hooks_ = std::make_shared<BackgroundHooks>();
  std::atomic<bool> qwen_{true};
  // While true, a tier decision that has started does not end; a test that sets it has to clear it
  // before waiting for the work to finish.
  std::atomic<bool> hold_decision_{false};
  Steps steps_;
};

TEST_F(Background, TheBiasingRefreshReachesOnlyAnInstalledBackend) {
  install();
  // Gives the ":in" in the expected step, while the missing game gives the "-".
  context_->services->gaming->state().gaming_mode_on.store(true);  // gaming without a game
  {
    CapturedLog log(log::Level::info);
    run(refresh_qwen_biasing(context_, "test"));
    EXPECT_EQ(steps_.all(), (std::vector<std::string>{"terms:-:in", "bias:abcdefghij\u00e9\u00e9"}));
    // The logged size counts bytes, not letters: 10 ASCII letters and 2 letters of two bytes make
    // 10 + 2 * 2 = 14, although the text has 12 letters.
    EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR biasing refresh (test): 14 terms chars, applied=true"));
  }
  qwen_ = false;
  // Captured at debug level, so the check below would also find a refresh line logged lower than
  // info.
  CapturedLog log(log::Level::debug);
  run(refresh_qwen_biasing(context_, "test"));
  // Still the two steps of the first run: without the backend neither the terms nor the biasing
  // hook is called.
  EXPECT_EQ(steps_.all().size(), 2U);
  EXPECT_FALSE(log.contains("Qwen3-ASR biasing"));
}

TEST_F(Background, AStartedGamesResourcesComeInOrderAndThePackSyncOnlyWithoutHostSlots) {
  install();
  // The started game's id reaches the manifest and the dictionaries, while the terms hook gets no
  // game: the gaming state of this fixture holds none, and gaming mode is off.
  const std::vector<std::string> shared{"manifest:valorant", "base", "dictionaries:valorant", "terms:-:out",
                                        "bias:abcdefghij\u00e9\u00e9"};
  {
    OwnedSlots owned(true);
    CapturedLog log(log::Level::info);
    run(download_game_resources(context_, "valorant"));
    EXPECT_EQ(steps_.all(), shared);
    EXPECT_TRUE(log.contains("[RESOURCE-DL] Game detected: valorant, triggering resource downloads"));
  }
  {
    OwnedSlots owned(false);
    steps_.clear();
    run(download_game_resources(context_, "valorant"));
    // On this path the pack client is asked for before the manifest, so the order is fixed and the
    // whole list can be compared.
    std::vector<std::string> want{"pack client"};
    want.insert(want.end(), shared.begin(), shared.end());
    EXPECT_EQ(steps_.all(), want);
  }
  // A context that is gone: nothing runs.
  std::weak_ptr<GamingContext> gone;
  {
    // The only owner ends with this block, which leaves the weak pointer expired; the task has to
    // notice that and still finish normally.
    auto other = std::make_shared<GamingContext>();
    gone = other;
  }
  steps_.clear();
  run(download_game_resources(gone, "valorant"));
  EXPECT_TRUE(steps_.all().empty());
}

TEST_F(Background, ANewlyNamedHostGameStartsItsRefreshAndPackSyncOnce) {
  install();
  OwnedSlots owned(false);
  host_game::on_host_named_game(*context_, HostNamedGame{"apex_legends", "Apex Legends", "r5apex.exe", true});
  EXPECT_EQ(context_->host_named_game().id, "apex_legends");
  EXPECT_TRUE(context_->host_named_game().manual);
  // The refresh (manifest, base, dictionaries, terms, bias) and the pack sync's client look.
  ASSERT_TRUE(steps_.wait_for(6));
  // Refresh and pack sync are separate tasks, so "pack client" may land anywhere among the other
  // five. It is taken out before the order of the refresh is compared.
  auto steps = steps_.all();
  std::erase(steps, "pack client");
  EXPECT_EQ(steps, (std::vector<std::string>{"manifest:apex_legends", "base", "dictionaries:apex_legends",
                                             "terms:-:out", "bias:abcdefghij\u00e9\u00e9"}));

  // The same game again (new details) and a cleared game start nothing.
  host_game::on_host_named_game(*context_, HostNamedGame{"apex_legends", "Apex", std::nullopt, false});
  // A default HostNamedGame has no id, which clears the stored game.
  host_game::on_host_named_game(*context_, HostNamedGame{});
  EXPECT_FALSE(context_->host_named_game().id);
  // A third name shows that nothing else was queued in between.
  host_game::on_host_named_game(*context_, HostNamedGame{"valorant"});
  // The steps were not cleared: 6 from the first game plus 6 from the third name make 12. Work
  // started by the two calls in between would show up as an extra pack client or a second manifest
  // for the first game.
  ASSERT_TRUE(steps_.wait_for(12));
  EXPECT_EQ(std::ranges::count(steps_.all(), std::string("pack client")), 2);
  EXPECT_EQ(std::ranges::count(steps_.all(), std::string("manifest:apex_legends")), 1);
}

// The engine's end waits for the background work a game change started: a task still in its
// manifest step counts until it has run to its end.
TEST_F(Background, WaitingForTheBackgroundWorkSeesEveryStartedTaskEnd) {
  // The hook holds this local by reference, so the task must have ended before the test returns;
  // the 30-second wait below sees to that.
  std::atomic<bool> release{false};
  hooks_->sync_game_manifest = [this, &release](std::string game) -> boost::asio::awaitable<void> {
    steps_.add("manifest:" + game);
    while (!release.load()) co_await runtime::sleep(5ms);
  };
  install();
  OwnedSlots owned(true);  // no pack sync: the refresh alone
  // With no task started there is nothing to wait for, so even a zero timeout succeeds.
  EXPECT_TRUE(wait_background_work(*context_, 0ms)) << "nothing started yet";
  host_game::on_host_named_game(*context_, HostNamedGame{"valorant"});
  // Makes sure the task has reached its manifest step; without this the next check would not show
  // what it claims to.
  ASSERT_TRUE(steps_.wait_for(1));
  EXPECT_FALSE(wait_background_work(*context_, 50ms)) << "the refresh is still in its manifest step";
  release = true;
  ASSERT_TRUE(wait_background_work(*context_, 30s));
  EXPECT_EQ(steps_.all().back(), "bias:abcdefghij\u00e9\u00e9") << "the refresh ran to its end first";
}

TEST_F(Background, TheSessionStartSyncsThePacksOfGamingModesCurrentGameOnly) {
  install();
  {
    OwnedSlots owned(false);
    // Gaming mode has no game yet, so this call must leave no step behind.
    spawn_current_game_pack_sync(*context_);  // no current game
    {
      std::shared_lock r(context_->services->gaming->state_lock());
      context_->services->gaming->on_game_started(DetectedGame{"valorant", "VALORANT", std::nullopt, std::nullopt});
    }
    spawn_current_game_pack_sync(*context_);
    ASSERT_TRUE(steps_.wait_for(1));
  }
  OwnedSlots owned(true);
  spawn_current_game_pack_sync(*context_);  // the host installs packs itself
  // One step for three calls: the first had no game, the third came while the host declared its
  // slots.
  EXPECT_EQ(steps_.all(), (std::vector<std::string>{"pack client"}));
}

TEST_F(Background, TheStandardTierIsReevaluatedOnlyWithoutALocalDecoder) {
  install();
  // One row per state of the local backend: which steps are expected, and whether both log lines
  // appear.
  struct Case {
    bool qwen;
    std::vector<std::string> steps;
    bool logged;
  };
  // Without the backend the terms are fetched first and their text is handed to the decision,
  // hence the same letters after "tier:".
  for (const Case& c : {Case{true, {}, false}, Case{false, {"terms:-:out", "tier:abcdefghij\u00e9\u00e9"}, true}}) {
    SCOPED_TRACE(c.qwen);
    qwen_ = c.qwen;
    steps_.clear();
    CapturedLog log(log::Level::info);
    run(reevaluate_standard_tier(context_, "game exited"));
    EXPECT_EQ(steps_.all(), c.steps);
    EXPECT_EQ(log.contains("[ASR] re-evaluating the Standard tier after game exited"), c.logged);
    EXPECT_EQ(log.contains("[ASR-MODE] tier decision re-run (game exited)"), c.logged);
  }
  // The re-check's background work lasts as long as the decision it runs: the engine's end,
  // which waits for that work, never leaves a decision running.
  qwen_ = false;
  steps_.clear();
  hold_decision_ = true;
  // Started through spawn_background so that wait_background_work counts it; a task started
  // directly on the runtime is used further down, where the context itself goes away.
  spawn_background(*context_, reevaluate_standard_tier(context_, "game exited"));
  // The second step is the decision, recorded before it starts to hold, so from here on the
  // decision is running.
  ASSERT_TRUE(steps_.wait_for(2));
  EXPECT_FALSE(wait_background_work(*context_, 50ms)) << "the decision is still running";
  hold_decision_ = false;
  EXPECT_TRUE(wait_background_work(*context_, 30s));

  // The context goes while the task waits: it ends without a decision.
  steps_.clear();
  // The longer delay leaves time to drop the context before the task looks for it again.
  hooks_->tier_settle = 300ms;
  auto task = rt_->spawn(reevaluate_standard_tier(context_, "game exited"));
  // Drops the fixture's reference. The task must not keep the context alive on its own, or it
  // would go on to the terms and the decision.
  context_.reset();
  ASSERT_TRUE(task.wait_for(30s));
  EXPECT_TRUE(steps_.all().empty());
}

TEST_F(Background, AManualProfileLoadThatFailsIsLoggedAsAWarning) {
  // A fresh folder holds no stored profiles, and the resource slot is empty too, so the load has
  // nowhere to take the profile from.
  auto tmp = *kavrel::testing::TempDir::create();
  const GamingServices services = build_services(std::make_shared<voice_profile::ResourceSlot>(std::nullopt), *rt_,
                                                 voice_profile::VoiceProfileStore(tmp.path() / "voice_profiles"));
  CapturedLog log(log::Level::warn);
  run(load_manual_profile("valorant", services.profiles, nullptr));
  EXPECT_TRUE(log.contains("[PROFILE] Failed to load profile for manual override valorant: "));
  EXPECT_FALSE(log.contains("[PROFILE] Loaded "));
}

// ---- the speaker encoder ----

class SpeakerEncoderSetup : public Background {
 protected:
  // Answers the speaker model's acquisition with `install` once released.
  struct Manager final : resources::UnavailableResourceManager {
    // Counts the acquisitions begun, which is how the tests tell one set-up from two.
    std::atomic<int> asked{0};
    // True by default, so an acquisition answers at once; a test sets it to false first when it
    // needs a download in progress.
    std::atomic<bool> release{true};
    std::filesystem::path install;
    boost::asio::awaitable<std::expected<std::filesystem::path, resources::AcquireError>> acquire(
        resources::AcquireRequest request) override {
      // Counted before the wait below, so a test can see that the request has arrived while it is
      // still held.
      ++asked;
      EXPECT_EQ(request.id, "voice_profile/ecapa_tdnn_192");
      EXPECT_EQ(request.stall_timeout, 120s);
      EXPECT_EQ(request.queue_wait_cap, std::optional(std::chrono::seconds{120}));
      while (!release.load()) co_await runtime::sleep(5ms);
      co_return install;
    }
  };

  // The base set-up comes first because install() needs its context. The lambdas read on_disk_ and
  // manager_ when called, so tests can fill them in after this.
  void SetUp() override {
    Background::SetUp();
    hooks_->find_speaker_model_dir = [this] { return on_disk_; };
    hooks_->resources = [this] { return manager_; };
    hooks_->load_speaker_encoder = [this](const std::filesystem::path& dir)
        -> std::expected<std::shared_ptr<npc::SpeakerEncoder>, std::string> {
      // Records the last part of the folder's path, which shows the folder the set-up chose:
      // "acquired" gives "load:acquired".
      steps_.add("load:" + dir.filename().string());
      return std::make_shared<npc::SpeakerEncoder>(npc::SpeakerEncoderConfig{std::nullopt, dir, 192});
    };
    install();
  }
  // Creates the missing parent folders and a one-byte file, then returns the path so that a call
  // can stand inside an initializer.
  std::filesystem::path touch(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path;
  }
  GamingModeManager& gaming() { return *context_->services->gaming; }

  kavrel::testing::TempDir tmp_ = *kavrel::testing::TempDir::create();
  // Unset by default, which sends the set-up on to the resource manager.
  std::optional<std::filesystem::path> on_disk_;
  std::shared_ptr<Manager> manager_ = std::make_shared<Manager>();
};

TEST_F(SpeakerEncoderSetup, AnInstallPathGivesTheModelFolderOnlyWhenItHoldsTheModel) {
  const auto root = tmp_.path();
  touch(root / "preferred" / "speaker.onnx");
  touch(root / "fallback" / "ecapa_tdnn.onnx");
  std::filesystem::create_directories(root / "empty");
  struct Case {
    std::filesystem::path install;
    std::optional<std::filesystem::path> want;
  };
  // A folder counts when it holds a model under either name, and a path to an .onnx file gives the
  // folder around it. A file named just ".onnx" has no extension for std::filesystem, so it is
  // refused like model.bin.
  const std::vector<Case> cases = {
      {root / "preferred", root / "preferred"},
      {root / "fallback", root / "fallback"},
      {touch(root / "single" / "speaker.onnx"), root / "single"},
      {touch(root / "other" / "model.bin"), std::nullopt},
      {touch(root / "dotted" / ".onnx"), std::nullopt},
      {root / "empty", std::nullopt},
      {root / "missing" / "speaker.onnx", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.install.string());
    CapturedLog log(log::Level::warn);
    EXPECT_EQ(speaker_model_from_install(c.install), c.want);
    // The warning must appear exactly when no folder is returned.
    EXPECT_EQ(log.contains("[GAMING] ResourceManager install path exists but model file not found"), !c.want);
  }
}

TEST_F(SpeakerEncoderSetup, TwoTriggersDuringADownloadSetTheEncoderUpOnce) {
  manager_->install = touch(tmp_.path() / "acquired" / "speaker.onnx");
  // Set before the first trigger, so that its download is sure to be still open when the second
  // one comes.
  manager_->release = false;
  CapturedLog log(log::Level::info);
  spawn_speaker_encoder_init(*context_);
  // Polls for at most 6000 * 5 ms = 30 s, then the ASSERT reports a request that did not arrive.
  for (int i = 0; i < 6000 && manager_->asked.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(manager_->asked.load(), 1);
  auto second = rt_->spawn(init_speaker_encoder(context_->services->gaming, hooks_));
  ASSERT_TRUE(second.wait_for(30s));  // the second ends at once: one set-up runs
  manager_->release = true;
  for (int i = 0; i < 6000 && !gaming().speaker_encoder(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(gaming().speaker_encoder());
  // Waited for separately: the encoder can become visible a moment before the running flag is
  // cleared.
  for (int i = 0; i < 6000 && gaming().speaker_encoder_init_running().load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(gaming().speaker_encoder_init_running().load());
  EXPECT_EQ(manager_->asked.load(), 1);
  EXPECT_EQ(steps_.all(), (std::vector<std::string>{"load:acquired"}));
  const auto lines = log.snapshot();
  // Counted rather than just looked for: the second trigger has to end before it announces a
  // set-up.
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) {
              return l.find("[GAMING] Initializing speaker encoder for NPC voice filtering...") != std::string::npos;
            }),
            1);
  EXPECT_TRUE(log.contains("[GAMING] Speaker encoder model (single file): "));
  EXPECT_TRUE(log.contains("[GAMING] Speaker encoder initialized - NPC voice filtering ready"));

  // Once set up, a later trigger does nothing.
  run(init_speaker_encoder(context_->services->gaming, hooks_));
  EXPECT_EQ(manager_->asked.load(), 1);
}

TEST_F(SpeakerEncoderSetup, AModelOnDiskIsUsedWithoutAskingTheResourceManager) {
  // The folder is not created: the set-up takes the hook's answer, and the load hook here opens no
  // file.
  on_disk_ = tmp_.path() / "on_disk";
  CapturedLog log(log::Level::info);
  run(init_speaker_encoder(context_->services->gaming, hooks_));
  EXPECT_EQ(manager_->asked.load(), 0);
  EXPECT_EQ(steps_.all(), (std::vector<std::string>{"load:on_disk"}));
  EXPECT_TRUE(gaming().speaker_encoder());
  EXPECT_TRUE(log.contains("[GAMING] Speaker encoder model found on disk: "));
}

TEST_F(SpeakerEncoderSetup, AnUnusableInstallLeavesTheSlotEmptyAndTheNextTriggerTriesAgain) {
  manager_->install = touch(tmp_.path() / "wrong" / "model.bin");
  CapturedLog log(log::Level::warn);
  run(init_speaker_encoder(context_->services->gaming, hooks_));
  EXPECT_FALSE(gaming().speaker_encoder());
  // The flag has to be cleared after a failure as well, otherwise the next trigger would take a
  // set-up to be running and end at once.
  EXPECT_FALSE(gaming().speaker_encoder_init_running().load());
  EXPECT_TRUE(log.contains("exists but model file not found"));
  EXPECT_TRUE(log.contains("[GAMING] Speaker encoder model unavailable - NPC voice filtering will be disabled. "
                           "Ensure 'voice_profile/ecapa_tdnn_192' is in the ResourceManager manifest."));
  EXPECT_TRUE(steps_.all().empty());
  // A failing load is reported the same way and leaves the slot empty.
  hooks_->load_speaker_encoder = [](const std::filesystem::path&)
      -> std::expected<std::shared_ptr<npc::SpeakerEncoder>, std::string> { return std::unexpected("bad model"); };
  // This time the install path is the folder itself and does hold a model, so the set-up gets as
  // far as the load, which fails.
  manager_->install = touch(tmp_.path() / "right" / "speaker.onnx").parent_path();
  run(init_speaker_encoder(context_->services->gaming, hooks_));
  // The second request proves that the first failure did not block a new attempt.
  EXPECT_EQ(manager_->asked.load(), 2);
  EXPECT_FALSE(gaming().speaker_encoder());
  EXPECT_TRUE(log.contains("[GAMING] Speaker encoder model load failed: bad model"));
}

}  // namespace
}  // namespace kavrel::game
