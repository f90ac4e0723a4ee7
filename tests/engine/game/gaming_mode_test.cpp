// Gaming mode's switch and the game it holds, as the host hears them: each change is one
// "gaming-mode-event" (and its "npc-state" copy), a change of state is told once.
#include "engine/game/gaming_mode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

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
