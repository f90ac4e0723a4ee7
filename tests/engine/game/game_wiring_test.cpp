// The game-event wiring task: game events switch the per-game wiring on and
// off in channel order; a second start leaves one live task; a dropped state
// ends the task at the next event; a receiver that fell behind hears how many
// events it missed.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/runtime.h"
#include "engine/game/game_wiring.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::game {
namespace {

using kavrel::testing::CapturedLog;
using namespace std::chrono_literals;

// Stands in for the real wiring and writes down each call with its reason. Both coroutines finish
// without suspending, so the list keeps the order in which the task made its calls.
class Recorder final : public GameWiring {
 public:
  boost::asio::awaitable<void> apply_game_wiring(std::string game_id, std::string reason) override {
    add("on " + game_id + " (" + reason + ")");
    co_return;
  }
  boost::asio::awaitable<void> clear_game_wiring(std::optional<std::string> game_id, std::string reason) override {
    // A call without a game id is written as `-`, as when a manual override is cleared.
    add("off " + game_id.value_or("-") + " (" + reason + ")");
    co_return;
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m_);
    // The predicate is checked before sleeping, so calls made before the wait began count too. It
    // holds for n or more calls, which is why tests compare the whole list afterwards.
    return cv_.wait_for(lock, 30s, [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  void add(std::string call) {
    // Calls arrive from the runtime's threads while the test thread waits or reads, so the list is
    // touched only under this mutex.
    std::lock_guard lock(m_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class Wiring : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = runtime::Runtime::create(runtime::RuntimeOptions{"game-wiring", 2, "", 4, 1000ms});
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
    context_.state = recorder_;
  }
  void TearDown() override {
    // The task ends when it is cancelled; wait for it before the runtime goes.
    std::lock_guard guard(context_.wiring_lock);
    // The handle is empty if the test never started the task or took the handle out. Otherwise the
    // task must be over before the members it was given, context_ among them, are destroyed.
    if (context_.wiring_task.valid()) {
      context_.wiring_task.abort();
      EXPECT_TRUE(context_.wiring_task.wait_for(30s));
    }
  }
  // The subscription is made here, before the task first runs, so events sent right after start()
  // are already queued for it.
  void start() { spawn_game_wiring(*rt_, context_, manager_.subscribe_game_events()); }

  std::unique_ptr<runtime::Runtime> rt_;
  GamingModeManager manager_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  GamingContext context_;
};

TEST_F(Wiring, EachKindOfGameEventSwitchesTheWiringInChannelOrder) {
  CapturedLog log(log::Level::info);
  start();
  manager_.send_game_event(game_events::Started{"alpha", "Alpha"});
  // Makes no call on the wiring, so five events give four calls.
  manager_.send_game_event(game_events::Other{"profile loaded"});
  manager_.send_game_event(game_events::Stopped{"alpha", "Alpha"});
  manager_.send_game_event(game_events::ManualOverrideSet{"beta"});
  manager_.send_game_event(game_events::ManualOverrideCleared{});
  ASSERT_TRUE(recorder_->wait_for(4));
  EXPECT_EQ(recorder_->calls(), (std::vector<std::string>{"on alpha (game started)", "off alpha (game stopped)",
                                                          "on beta (manual override)",
                                                          "off - (manual override cleared)"}));
  for (const char* line : {"[GAMING-MODE] Game started: Alpha (alpha)", "[GAMING-MODE] Game stopped: Alpha (alpha)",
                           "[GAMING-MODE] Manual override set: beta", "[GAMING-MODE] Manual override cleared"})
    EXPECT_TRUE(log.contains(line)) << line;
}

TEST_F(Wiring, StartingTwiceLeavesOneLiveTask) {
  start();
  start();
  // Two live tasks would handle each event twice.
  for (const char* game : {"alpha", "beta", "gamma"}) {
    manager_.send_game_event(game_events::Started{game, game});
  }
  ASSERT_TRUE(recorder_->wait_for(3));
  // A fourth event gives a late duplicate of the first three time to show up before the exact
  // comparison.
  manager_.send_game_event(game_events::Stopped{"gamma", "gamma"});
  ASSERT_TRUE(recorder_->wait_for(4));
  EXPECT_EQ(recorder_->calls(), (std::vector<std::string>{"on alpha (game started)", "on beta (game started)",
                                                          "on gamma (game started)", "off gamma (game stopped)"}));
}

TEST_F(Wiring, ADroppedStateEndsTheTaskAtTheNextEvent) {
  start();
  runtime::JoinHandle<void> task;
  {
    std::lock_guard guard(context_.wiring_lock);
    // Moves the handle out under the lock, so the test can wait on it without holding the lock and
    // TearDown finds nothing left to cancel.
    task = std::exchange(context_.wiring_task, {});
  }
  // Both the fixture's reference and the context's are given up. The task sits waiting for an
  // event, so it takes the one sent below for it to notice.
  recorder_.reset();
  context_.state.reset();
  manager_.send_game_event(game_events::Started{"alpha", "Alpha"});
  EXPECT_TRUE(task.wait_for(30s));
}

TEST_F(Wiring, AReceiverThatFellBehindHearsHowManyEventsItMissed) {
  CapturedLog log(log::Level::warn);
  // The receiver is taken now; the burst goes out before the task reads anything.
  auto events = manager_.subscribe_game_events();
  // The channel keeps the newest 64 of these 70 events, so g0 to g5 are lost. The task reports 70
  // - 64 = 6 missed and carries on from g6.
  for (int i = 0; i < 70; ++i) manager_.send_game_event(game_events::Started{"g" + std::to_string(i), "G"});
  spawn_game_wiring(*rt_, context_, std::move(events));
  ASSERT_TRUE(recorder_->wait_for(64));
  EXPECT_TRUE(log.contains("[GAMING] Missed 6 game events")) << ::testing::PrintToString(log.snapshot());
  const auto calls = recorder_->calls();
  EXPECT_EQ(calls.front(), "on g6 (game started)");
  EXPECT_EQ(calls.back(), "on g69 (game started)");
}

// The engine's wiring hands the languages whose RNNLM selection changed to the running
// pipeline; a change that moved no language applies nothing, and nothing is applied before the
// engine has said how.
TEST_F(Wiring, TheLanguagesWhoseRnnlmChangedReachThePipeline) {
  std::vector<std::string> lifecycle_calls;
  ServicesWiring::RnnlmHooks hooks;
  hooks.on_game_detected = [&](std::string_view game) {
    lifecycle_calls.push_back("detected " + std::string(game));
    // Alpha changes two languages and any other game none, which gives the test a start that must
    // not reach the pipeline.
    return game == "alpha" ? ServicesWiring::Languages{"ja", "en"} : ServicesWiring::Languages{};
  };
  hooks.on_game_closed = [&](std::string_view game) {
    lifecycle_calls.push_back("closed " + std::string(game));
    return ServicesWiring::Languages{"ja"};
  };
  auto services = build_services(std::make_shared<voice_profile::ResourceSlot>(std::nullopt), *rt_);
  ServicesWiring wiring(services, {}, std::move(hooks));
  std::vector<std::string> applied;
  // No apply function is set yet. The detection hook still runs, hence the two `detected alpha`
  // entries below, but its languages go nowhere and are not applied later.
  ASSERT_TRUE(rt_->block_on(wiring.apply_game_wiring("alpha", "game started")));
  EXPECT_TRUE(applied.empty());
  // A coroutine lambda reaches its captures through the closure object, so the closure has to
  // outlive each call; the languages are taken by value and live in the coroutine's own frame.
  wiring.set_apply_rnnlms([&applied](ServicesWiring::Languages languages) -> boost::asio::awaitable<void> {
    std::string joined;
    for (const auto& l : languages) joined += (joined.empty() ? "" : ",") + l;
    applied.push_back(joined);
    co_return;
  });
  ASSERT_TRUE(rt_->block_on(wiring.apply_game_wiring("alpha", "game started")));
  ASSERT_TRUE(rt_->block_on(wiring.apply_game_wiring("beta", "game started")));
  ASSERT_TRUE(rt_->block_on(wiring.clear_game_wiring(std::string("beta"), "game stopped")));
  // Four hook calls follow from the four steps but only two reach the pipeline: alpha's second
  // start gives `ja,en`, beta's start gives an empty list and is skipped, and beta's stop gives
  // `ja`.
  EXPECT_EQ(applied, (std::vector<std::string>{"ja,en", "ja"}));
  EXPECT_EQ(lifecycle_calls,
            (std::vector<std::string>{"detected alpha", "detected alpha", "detected beta", "closed beta"}));
}

}  // namespace
}  // namespace kavrel::game
