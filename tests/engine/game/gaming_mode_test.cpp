// Gaming mode's switch and the game it holds, as the host hears them: each change is one
// "gaming-mode-event" (and its "npc-state" copy), a change of state is told once.
#include "engine/game/gaming_mode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/channel.h"
#include "engine/host/event_sink.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::game {
namespace {

class Heard final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard g(m_);
    if (name == "npc-state") {
      EXPECT_EQ(payload["kind"], "event");
      return;
    }
    EXPECT_EQ(name, "gaming-mode-event");
    std::string line = payload["type"];
    if (payload.contains("new_state")) line += " " + payload["old_state"].dump() + "->" + payload["new_state"].dump();
    if (payload.contains("game_id")) line += " " + std::string(payload["game_id"]);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard g(m_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// A switch on and a switch off at the same moment leave a state that matches the flag: the one
// that came last set both.
TEST(GamingModeSwitch, RacingSwitchesLeaveTheStateMatchingTheFlag) {
  GamingModeManager manager;
  std::atomic<int> round{0};
  std::atomic<int> ready{0};
  constexpr int kRounds = 20000;
  int mismatched = 0;
  auto racer = [&](bool on) {
    for (int r = 1; r <= kRounds; ++r) {
      while (round.load(std::memory_order_acquire) < r) std::this_thread::yield();
      if (on)
        (void)manager.enable();
      else
        (void)manager.disable();
      ready.fetch_add(1, std::memory_order_acq_rel);
    }
  };
  std::thread a(racer, true), b(racer, false);
  for (int r = 1; r <= kRounds; ++r) {
    if (r % 2 == 0) (void)manager.enable(); else (void)manager.disable();  // each round starts from either side
    round.store(r, std::memory_order_release);
    while (ready.load(std::memory_order_acquire) < 2 * r) std::this_thread::yield();
    const bool off_state = std::holds_alternative<npc::filter_state::Disabled>(manager.mode_state());
    if (manager.enabled() == off_state) ++mismatched;
  }
  a.join();
  b.join();
  EXPECT_EQ(mismatched, 0) << "of " << kRounds << " rounds";
}

TEST(GamingModeSwitch, EachChangeIsToldOnceAndTheStateFollowsTheGame) {
  using V = std::vector<std::string>;
  kavrel::testing::CapturedLog log(log::Level::info);
  auto heard = std::make_shared<Heard>();
  GamingModeManager manager;
  manager.set_event_sink(heard);

  // A game started while gaming mode is off is recorded and told, the state stays.
  manager.on_game_started({"alpha", "Alpha", std::nullopt, std::nullopt});
  EXPECT_EQ(heard->take(), (V{"game_detected alpha"}));
  EXPECT_FALSE(manager.disable());
  EXPECT_TRUE(heard->take().empty());

  EXPECT_TRUE(manager.enable());
  EXPECT_FALSE(manager.enable());
  // On with a game held: the state is "enabled_no_game" all the same.
  EXPECT_EQ(heard->take(), (V{"enabled", R"(state_changed {"state":"disabled"}->{"state":"enabled_no_game"})"}));
  const auto lines = log.snapshot();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Gaming mode enabled") != std::string::npos; }),
            1);

  manager.on_game_started({"beta", "Beta", std::nullopt, std::nullopt});
  EXPECT_EQ(heard->take(), (V{"game_detected beta",
                              R"(state_changed {"state":"enabled_no_game"}->{"loading":true,"state":"enabled_game_active"})"}));
  // The same game again: told, but the state is equal.
  manager.on_game_started({"beta", "Beta", std::nullopt, std::nullopt});
  EXPECT_EQ(heard->take(), (V{"game_detected beta"}));

  manager.publish_state(3);
  manager.publish_state(3);
  EXPECT_EQ(heard->take(),
            (V{R"(state_changed {"loading":true,"state":"enabled_game_active"}->{"npc_count":3,"state":"enabled_filtering"})"}));

  manager.on_game_stopped("beta");
  EXPECT_EQ(heard->take(), (V{"profile_unloaded beta",
                              R"(state_changed {"npc_count":3,"state":"enabled_filtering"}->{"state":"enabled_no_game"})"}));
  EXPECT_TRUE(manager.disable());
  EXPECT_EQ(heard->take(), (V{"disabled", R"(state_changed {"state":"enabled_no_game"}->{"state":"disabled"})"}));
  // Stopped while off: only the unload is told.
  manager.on_game_stopped("beta");
  EXPECT_EQ(heard->take(), (V{"profile_unloaded beta"}));
  EXPECT_FALSE(manager.state().gaming_mode_on.load());
}

}  // namespace
}  // namespace kavrel::game

namespace kavrel::game {
namespace {

// The game process each rewire asked the session's capture to follow (0: none), in order.
std::vector<std::uint32_t> rewires(runtime::Receiver<audio::capture::AudioCommand>& rx) {
  std::vector<std::uint32_t> pids;
  while (auto command = rx.try_recv()) pids.push_back(std::get<audio::capture::RewireCapture>(*command).game_pid);
  return pids;
}

// While a session runs, the capture is asked to follow the game's process as gaming mode is
// switched and games come and go; without a session, or once it stopped, nothing is asked.
TEST(GamingModeCapture, TheSessionsCaptureFollowsTheGameWhileGamingModeIsOn) {
  GamingModeManager manager;
  auto capture = audio::capture::new_stream_buffers();
  auto [tx, rx] = runtime::unbounded_channel<audio::capture::AudioCommand>();
  capture.set_command_sender(tx);

  manager.on_game_started(DetectedGame{"arena", "Arena", std::nullopt, 4242});
  (void)manager.enable();
  EXPECT_TRUE(rewires(rx).empty()) << "no session: nothing to rewire";

  manager.set_session_record(capture);
  (void)manager.disable();
  {
    kavrel::testing::CapturedLog log(log::Level::info);
    (void)manager.enable();
    EXPECT_TRUE(log.contains("[GAMING] requesting mid-session capture rewire (game pid Some(4242))"));
  }
  manager.on_game_stopped("arena");
  manager.on_game_started(DetectedGame{"racer", "Racer", std::nullopt, 77});
  manager.on_game_started(DetectedGame{"racer", "Racer", std::nullopt, 0});  // the process is not known
  (void)manager.disable();
  EXPECT_EQ(rewires(rx), (std::vector<std::uint32_t>{0, 4242, 0, 77, 0, 0}));

  // A capture that no longer takes commands is told in a warning; the switch still happens.
  { auto gone = std::move(rx); }
  {
    kavrel::testing::CapturedLog log(log::Level::warn);
    EXPECT_TRUE(manager.enable());
    EXPECT_FALSE(log.contains("capture rewire command failed")) << "a game without a process asks nothing";
    manager.on_game_started(DetectedGame{"keep", "Keep", std::nullopt, 9});
    EXPECT_TRUE(log.contains("[GAMING] capture rewire command failed: Failed to send command: "));
  }

  auto [tx2, rx2] = runtime::unbounded_channel<audio::capture::AudioCommand>();
  capture.set_command_sender(tx2);
  manager.set_session_record(std::nullopt);
  manager.on_game_stopped("keep");
  EXPECT_TRUE(rewires(rx2).empty()) << "the session stopped: nothing to rewire";
}

// The NPC filter's strategy is logged once per process, at the first voice line decided, whether
// gaming mode is on or not. A fresh process: in this one an earlier test may have decided it.
TEST(GamingModeFilterModeDeathTest, IsLoggedOnceAtTheFirstVoiceLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kavrel::testing::CapturedLog log(log::Level::info);
        GamingModeManager manager;
        const std::vector<float> line(16000, 0.0f);
        (void)manager.check_voice_line(line, 1000, true);
        (void)manager.judge_voice_line(line, true);
        (void)manager.enable();
        (void)manager.check_voice_line(line, 1000, true);
        const auto lines = log.snapshot();
        const auto told = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
          return l.find("[GAMING] NPC filter mode: Chain") != std::string::npos;
        });
        std::fprintf(stderr, "told %d times\n", static_cast<int>(told));
        std::_Exit(told == 1 ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "told 1 times");
}

}  // namespace
}  // namespace kavrel::game
