/*
 * Checks how process lists become game events, and how those events become reactions. Most tests
 * feed the detection service invented rows and an invented clock and call step() by hand, then
 * compare what came out of the channel, the host's sink and the game-change hook. The loop tests
 * run the service on a real runtime, one of them against a real child process, and wait with time
 * limits. The reaction tests at the end leave the service out: they put events into a broadcast
 * channel, or call a reaction directly, and compare the hooks called. Subscribing has to come
 * before the first step, since the tests expect to see the events from the very start.
 */
#include "engine/game/detection_service.h"
#include "engine/game/game_reactions.h"

#include <gtest/gtest.h>

#include <thread>

#include <atomic>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"

namespace kavrel::game::detection {
namespace {

constexpr std::uint64_t kOneMiB = 1ULL << 20;
using namespace std::chrono_literals;

// What the service under test sees at its next step. Tests change the rows and the time between
// steps, and nothing moves unless they do.
struct FakeRows {
  std::vector<ProcessReading> rows;
  // Durations in stop events come from this clock, so a test that doesn't advance it expects 0
  // seconds.
  GameDetectionService::Clock::time_point now{};
};

// Keeps each event for the host as one line, the event name, a space and the JSON text, so a test
// can compare it with the text from the channel.
class HostEvents final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard g(m);
    lines.push_back(std::string(name) + " " + payload.dump());
  }
  std::mutex m;
  std::vector<std::string> lines;
};

// Fixture that listens to the service in three places: the channel (drain), the host's sink
// (host_) and the game-change hook (changes). No loop runs here; each step() is one poll, so
// results can be compared exactly.
class Detection : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both lambdas read the fixture at each call, so a changed row list or time counts from the
    // next step.
    service = std::make_shared<GameDetectionService>(GameDetectionConfig{}, [this] { return fake.rows; },
                                                     [this] { return fake.now; });
    // Subscribed before any step, so the channel's first event is not missed.
    events.emplace(service->subscribe());
    service->set_event_sink(host_);
    // Writes a change as id@pid and the end of a game as "none", which lets one list show both the
    // order and the process.
    service->set_game_change_hook([this](const std::optional<GameChange>& g) {
      changes.push_back(g ? g->game_id + "@" + std::to_string(g->pid) : "none");
    });
  }

  // The events sent since the last call, as their JSON texts.
  std::vector<std::string> drain() {
    // Reading takes the events out, so each call shows just what was sent since the previous one,
    // and an empty result means nothing new happened.
    std::vector<std::string> out;
    for (auto e = events->try_recv(); e; e = events->try_recv()) out.push_back(serialize(*e).dump());
    return out;
  }

  // Builds the expected text through the same JSON type as the service's events, so the order in
  // which the fields are written here doesn't matter.
  static std::string started(std::string_view id, std::string_view name, std::string_view process, int pid) {
    return json::Value{{"type", "game_started"},
                       {"game_id", id},
                       {"display_name", name},
                       {"process_name", process},
                       {"pid", pid}}
        .dump();
  }
  // The duration is in whole seconds of the fake clock.
  static std::string stopped(std::string_view id, std::string_view name, int secs) {
    return json::Value{{"type", "game_stopped"}, {"game_id", id}, {"display_name", name}, {"duration_secs", secs}}
        .dump();
  }

  FakeRows fake;
  std::shared_ptr<HostEvents> host_ = std::make_shared<HostEvents>();
  std::shared_ptr<GameDetectionService> service;
  // Optional because the receiver exists only once SetUp has made the service.
  std::optional<runtime::BroadcastReceiver<GameDetectionEvent>> events;
  std::vector<std::string> changes;
};

// A pin that comes while a detection tick runs stays: the tick, which saw the processes before
// the pin, does not declare the pinned game stopped.
TEST(DetectionPin, APinDuringATickIsKept) {
  // The process list never holds the pinned game, so each tick could take the pin for a game that
  // has ended. The fixed clock keeps time out of the test.
  auto service = std::make_shared<GameDetectionService>(
      GameDetectionConfig{}, [] { return std::vector<ProcessReading>{{1, "bash", std::nullopt, kOneMiB, 0}}; },
      [] { return GameDetectionService::Clock::time_point{}; });
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> steps{0};
  std::thread ticks([&] {
    while (!done.load()) {
      (void)service->step();
      // Raised after the step, so the number counts finished ticks.
      steps.fetch_add(1);
    }
  });
  int lost = 0;
  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    // Leaves the loop instead of using ASSERT: returning here would destroy a thread that can
    // still be joined, which ends the whole program.
    if (!service->set_manual_game("valorant")) {
      ADD_FAILURE() << "valorant cannot be pinned";
      break;
    }
    // Two more finished ticks are needed: the first may have begun before the pin, the second
    // surely began after it. With 5 ticks counted, tick 6 may be the old one, and at 7 a full tick
    // has seen the pin.
    const auto after = steps.load();
    while (steps.load() < after + 2) std::this_thread::yield();
    const auto status = service->status();
    // Losses are counted over all rounds rather than stopping at the first, as one round may not
    // hit the overlap of pin and tick.
    if (!status.current || status.current->game_id != "valorant") ++lost;
    (void)service->set_manual_game(std::nullopt);
  }
  // Set before the join, or the thread would go on ticking and the join would not return.
  done = true;
  ticks.join();
  EXPECT_EQ(lost, 0) << "pins lost of " << kRounds;
}

TEST_F(Detection, FollowsAGameFromStartThroughRestartToStop) {
  // With no processes a step still returns true, which means go on polling, and sends nothing.
  EXPECT_TRUE(service->step());
  EXPECT_TRUE(drain().empty());

  fake.rows = {{1, "bash", std::nullopt, kOneMiB, 0}, {40, "dota2.exe", 1, 500 * kOneMiB, 0}};
  service->step();
  EXPECT_EQ(drain(), (std::vector<std::string>{started("dota2", "Dota 2", "dota2.exe", 40)}));
  EXPECT_EQ(changes, (std::vector<std::string>{"dota2@40"}));

  // The process is replaced by a new one of the same game: no stop, the start time stays.
  fake.now += 10s;
  // The same game under a new process id: the channel gets a second start event, but the hook is
  // not called, as the final list of changes shows.
  fake.rows[1].pid = 41;
  service->step();
  EXPECT_EQ(drain(), (std::vector<std::string>{started("dota2", "Dota 2", "dota2.exe", 41)}));

  // Its name stops matching while the process lives: it stays current.
  fake.now += 5s;
  // The process id is still in the list, and that is enough to keep the game current without a
  // matching name.
  fake.rows[1].name = "dota2-renamed";
  service->step();
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(service->current_game()->pid, 41U);

  fake.rows.pop_back();
  service->step();
  // 10 s before the new process and 5 s before the renaming give 15: the time runs from the first
  // start, not from the second start event.
  EXPECT_EQ(drain(), (std::vector<std::string>{stopped("dota2", "Dota 2", 15)}));
  EXPECT_FALSE(service->current_game());
  EXPECT_EQ(changes, (std::vector<std::string>{"dota2@40", "none"}));
  // Two start events and one stop; the renaming told the host nothing.
  ASSERT_EQ(host_->lines.size(), 3U);
  EXPECT_EQ(host_->lines[0], "game-detection-event " + started("dota2", "Dota 2", "dota2.exe", 40));
}

TEST_F(Detection, ChangingGamesStopsTheOldOneFirst) {
  fake.rows = {{40, "dota2.exe", 1, 500 * kOneMiB, 0}};
  service->step();
  fake.now += 3s;
  // The old process goes and the new one comes within a single poll, so one step has to send both
  // the stop and the start.
  fake.rows = {{50, "cs2.exe", 1, 100 * kOneMiB, 0}};
  service->step();
  EXPECT_EQ(drain(), (std::vector<std::string>{started("dota2", "Dota 2", "dota2.exe", 40),
                                               stopped("dota2", "Dota 2", 3),
                                               started("csgo", "Counter-Strike 2", "cs2.exe", 50)}));
  // The hook hears "none" between the two games, so the old game is let go before the new one is
  // taken up.
  EXPECT_EQ(changes, (std::vector<std::string>{"dota2@40", "none", "csgo@50"}));
}

// An unpin while a tick tells a game change (here from the old game's profile unload) comes
// after the tick holds the new game: the change is told once and the state matches what was told.
TEST_F(Detection, AGameChangeIsToldOnceWhenAnUnpinComesWhileItIsTold) {
  fake.rows = {{40, "dota2.exe", 1, 500 * kOneMiB, 0}};
  service->step();
  drain();
  bool unpinned = false;
  // Replaces the fixture's hook and writes the id without the process, so the list below mixes
  // "dota2@40" from before with a plain "csgo".
  service->set_game_change_hook([&](const std::optional<GameChange>& g) {
    changes.push_back(g ? g->game_id : "none");
    // Acts on the first "none" and not again. The unpin is made from inside the hook, so the
    // service must call the hook in a state where set_manual_game can still finish.
    if (!g && !unpinned) {
      unpinned = true;
      EXPECT_TRUE(service->set_manual_game(std::nullopt));
    }
  });
  fake.rows = {{50, "cs2.exe", 1, 100 * kOneMiB, 0}};
  service->step();
  ASSERT_TRUE(service->current_game());
  EXPECT_EQ(service->current_game()->game_id, "csgo");
  // An extra step with the same rows: had the unpin upset the state, the new game would be
  // reported a second time here.
  service->step();
  EXPECT_EQ(drain(), (std::vector<std::string>{stopped("dota2", "Dota 2", 0),
                                               started("csgo", "Counter-Strike 2", "cs2.exe", 50)}));
  EXPECT_EQ(changes, (std::vector<std::string>{"dota2@40", "none", "csgo"}));
}

TEST_F(Detection, ProfilesFollowOnlyWithAHostAndTheirSwitches) {
  // Without a sink there is no host: the event still goes to subscribers, but the hook stays
  // silent.
  service->set_event_sink(nullptr);
  fake.rows = {{40, "dota2.exe", 1, kOneMiB, 0}};
  service->step();
  EXPECT_EQ(drain().size(), 1U);  // the channel still hears it
  EXPECT_TRUE(changes.empty());

  // This service has the unloading of profiles switched off, so the end of the game must not reach
  // the hook although the game is no longer current.
  auto no_unload = std::make_shared<GameDetectionService>(GameDetectionConfig{3000, true, false},
                                                          [this] { return fake.rows; }, [this] { return fake.now; });
  no_unload->set_event_sink(host_);
  no_unload->set_game_change_hook([this](const auto& g) { changes.push_back(g ? g->game_id : "none"); });
  no_unload->step();
  fake.rows.clear();
  no_unload->step();
  EXPECT_FALSE(no_unload->current_game());
  EXPECT_EQ(changes, (std::vector<std::string>{"dota2"}));
}

TEST_F(Detection, PinnedGameFollowsItsProcessAndUnpinHandsBack) {
  // The id is matched exactly, capital letters included, and the error repeats the text that was
  // asked for.
  EXPECT_EQ(service->set_manual_game("Valorant").error(), "Game not found: Valorant");
  EXPECT_EQ(service->set_manual_game("nosuch").error(), "Game not found: nosuch");
  EXPECT_TRUE(service->set_manual_game(std::nullopt));  // nothing pinned: nothing happens
  EXPECT_TRUE(drain().empty());

  ASSERT_TRUE(service->set_manual_game("valorant"));
  // The JSON text has its keys in alphabetical order, so game_id stands before type. With no
  // process of the pinned game running, the start event carries the name "manual" and process id
  // 0.
  EXPECT_EQ(drain(), (std::vector<std::string>{R"({"game_id":"valorant","type":"manual_override_set"})",
                                               started("valorant", "VALORANT", "manual", 0)}));
  EXPECT_TRUE(service->status().manual_override);

  // A pin suspends detection: another game running is not reported.
  fake.rows = {{60, "dota2.exe", 1, 900 * kOneMiB, 0}};
  service->step();
  EXPECT_TRUE(drain().empty());

  // Once the pinned game's own process appears, a new start event brings its real name and id,
  // even though the other game has the larger size in its row.
  fake.rows.push_back({61, "VALORANT-Win64-Shipping.exe", 1, kOneMiB, 0});
  service->step();
  EXPECT_EQ(drain(), (std::vector<std::string>{started("valorant", "VALORANT", "VALORANT-Win64-Shipping.exe", 61)}));
  service->step();
  EXPECT_TRUE(drain().empty());

  // Losing the process doesn't end a pinned game: it falls back to "manual" and 0, and no stop is
  // sent.
  fake.rows.pop_back();
  service->step();
  EXPECT_EQ(drain(), (std::vector<std::string>{started("valorant", "VALORANT", "manual", 0)}));
  EXPECT_EQ(service->current_game()->game_id, "valorant");

  // Pinning again replaces the pin without a stop; no profile moves for a pin.
  ASSERT_TRUE(service->set_manual_game("dota2"));
  // The newly pinned game is already running, so its process 60 is in the start event at once,
  // without waiting for a step.
  EXPECT_EQ(drain(), (std::vector<std::string>{R"({"game_id":"dota2","type":"manual_override_set"})",
                                               started("dota2", "Dota 2", "dota2.exe", 60)}));
  EXPECT_TRUE(changes.empty());

  fake.now += 7s;
  ASSERT_TRUE(service->set_manual_game(std::nullopt));
  // The clock stood still until the pin and moved 7 s after it, hence 7. The stop comes before the
  // notice that the pin is cleared.
  EXPECT_EQ(drain(), (std::vector<std::string>{stopped("dota2", "Dota 2", 7),
                                               R"({"type":"manual_override_cleared"})"}));
  // The next tick detects the running game afresh.
  service->step();
  EXPECT_EQ(drain(), (std::vector<std::string>{started("dota2", "Dota 2", "dota2.exe", 60)}));
  // The first entry in the whole test: the hook starts to follow once detection, not a pin, names
  // the game.
  EXPECT_EQ(changes, (std::vector<std::string>{"dota2@60"}));
}

TEST_F(Detection, AStopRequestEndsTheStepWithServiceStopped) {
  ASSERT_TRUE(service->set_manual_game("valorant"));
  drain();
  service->request_stop();
  // False tells the loop to end; the step that returns it also sends the closing event.
  EXPECT_FALSE(service->step());
  EXPECT_EQ(drain(), (std::vector<std::string>{R"({"type":"service_stopped"})"}));
  EXPECT_TRUE(service->status().manual_override);  // a pin outlives the loop
  // Tied to the size of the game registry: adding or removing a game there means changing this
  // number.
  EXPECT_EQ(service->status().registry_games, 118U);
}

TEST_F(Detection, AGameStartingAndStoppingEveryPollGivesOnePairEach) {
  for (int i = 0; i < 20; ++i) {
    // Even rounds show the game under a new process id (100, 102 and so on), odd rounds show
    // nothing, so 20 polls give 10 starts and 10 stops.
    fake.rows = i % 2 == 0 ? std::vector<ProcessReading>{{static_cast<std::uint32_t>(100 + i), "osu!.exe", 1, kOneMiB, 0}}
                           : std::vector<ProcessReading>{};
    service->step();
  }
  EXPECT_EQ(drain().size(), 20U);  // one start and one stop per cycle, nothing repeated
}

// A start that comes after a stop request but before the loop's next tick takes the stop back:
// the loop goes on polling (it used to end at that tick, the start having answered success).
TEST(DetectionLoop, AStartBeforeTheLoopReachesAStopKeepsItPolling) {
  auto rt = runtime::Runtime::create(runtime::RuntimeOptions{"detect-restart", 2, "", 4, 1000ms});
  ASSERT_TRUE(rt.has_value());
  std::atomic<int> polls{0};
  auto service = std::make_shared<GameDetectionService>(GameDetectionConfig{20, true, true}, [&] {
    polls.fetch_add(1);
    return std::vector<ProcessReading>{};
  });
  // Asks again after the time limit, so a condition that became true at the last moment still
  // counts.
  auto wait_for = [&](auto done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return done();
  };
  ASSERT_TRUE(service->start(**rt));
  // The loop must have polled once, so that the stop request meets a running loop.
  ASSERT_TRUE(wait_for([&] { return polls.load() >= 1; }));
  service->request_stop();
  (void)service->start(**rt);
  // Three further polls are asked for, because one already under way could add a poll even if the
  // loop were about to end.
  const int at = polls.load();
  // Also stops waiting when the loop has ended, so a failure shows at once instead of after 30
  // seconds.
  EXPECT_TRUE(wait_for([&] { return polls.load() >= at + 3 || !service->running(); }));
  EXPECT_TRUE(service->running());
  EXPECT_GE(polls.load(), at + 3);
  // The row lambda holds the local counter by reference, so the loop must be finished before the
  // test returns.
  service->cancel_and_join();
}

// A real child process started under a registry game's name turns detection on; ending it
// turns it off.
TEST(DetectionLoop, FindsARealChildProcessNamedAsAGame) {
  // The process id in the name keeps test runs at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / ("kavrel-detect-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto exe = dir / "tekken8.exe";
  // A copy of a harmless program under the game's file name: detection goes by the name, not by
  // the content.
  std::filesystem::copy_file("/bin/sleep", exe, std::filesystem::copy_options::overwrite_existing);

  auto rt = runtime::Runtime::create(runtime::RuntimeOptions{"detect", 2, "", 4, 1000ms});
  ASSERT_TRUE(rt.has_value());
  // No row source is passed, so here the service reads the system's real processes.
  auto service = std::make_shared<GameDetectionService>(GameDetectionConfig{20, true, true});
  auto events = service->subscribe();
  ASSERT_TRUE(service->start(**rt));
  EXPECT_FALSE(service->start(**rt));  // no second loop

  // The runtime's threads are already running, and after a fork the child has only the calling
  // thread. It must therefore do nothing but exec or _exit.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(exe.c_str(), exe.c_str(), "600", static_cast<char*>(nullptr));
    // Reached only when the exec fails. _exit skips the exit handlers and buffered output
    // inherited from the test process.
    _exit(127);
  }
  // Waits up to 60 seconds for one event. Nothing received gives a null JSON value, whose "type"
  // matches no expected text, so the test fails instead of hanging.
  auto next = [&]() -> json::Value {
    auto e = (*rt)->block_on([&]() -> boost::asio::awaitable<std::optional<GameDetectionEvent>> {
      auto got = co_await events.recv(runtime::CancellationToken::timeout_after(60s));
      co_return got ? std::optional(*got) : std::nullopt;
    }());
    return e && *e ? serialize(**e) : json::Value();
  };
  EXPECT_EQ(next()["type"], "service_started");
  auto seen = next();
  EXPECT_EQ(seen["type"], "game_started");
  EXPECT_EQ(seen["game_id"], "tekken8");
  EXPECT_EQ(seen["pid"], child);
  kill(child, SIGKILL);
  // Without this the killed child would stay in the process table as a zombie.
  waitpid(child, nullptr, 0);
  auto gone = next();
  EXPECT_EQ(gone["type"], "game_stopped");
  EXPECT_EQ(gone["game_id"], "tekken8");

  // The closing event is read first and the loop joined after it, so running() is asked when the
  // loop is surely over.
  service->request_stop();
  EXPECT_EQ(next()["type"], "service_stopped");
  service->join();
  EXPECT_FALSE(service->running());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavrel::game::detection

namespace kavrel::game::detection {
namespace {

// A switch is expected only if the auto mode is on and gaming mode differs from what is running.
// Gaming off with a game running gives true, gaming on with none gives false, and equal states
// give no call.
TEST(GameReactions, AutoActivationOnlyInTheAutoMode) {
  const struct {
    bool auto_mode, on, running;
    std::optional<bool> switched;
  } cases[] = {
      {true, false, true, true}, {true, true, false, false}, {true, true, true, std::nullopt},
      {true, false, false, std::nullopt}, {false, false, true, std::nullopt}, {false, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Stays unset unless the hook is called, which tells "no call" from a call with false.
    std::optional<bool> switched;
    ReactionHooks hooks;
    hooks.auto_activation = [&] { return c.auto_mode; };
    hooks.gaming_mode_on = [&] { return c.on; };
    hooks.set_gaming_mode = [&](bool on, std::string_view) { switched = on; };
    apply_auto_activation(hooks, c.running, "test");
    EXPECT_EQ(switched, c.switched) << c.auto_mode << c.on << c.running;
  }
}

// Each reaction runs its steps in order, one event after another: a game whose audio the host
// turned off starts no speaker encoder; a pin tells gaming mode of the game before the rest
// follows; only a detected game's exit decides the recognition tier again.
TEST(GameReactions, StartsAndStopsRunTheirStepsInOrder) {
  auto rt = runtime::Runtime::create(runtime::RuntimeOptions{"game-reactions", 2, "", 4, 1000ms});
  ASSERT_TRUE(rt.has_value());
  std::mutex m;
  std::vector<std::string> steps;
  auto note = [&](std::string step) {
    std::lock_guard g(m);
    steps.push_back(std::move(step));
  };
  // Written by set_gaming_mode and read by gaming_mode_on, so each reaction sees what the earlier
  // ones did.
  bool on = false;
  ReactionHooks hooks;
  hooks.auto_activation = [] { return true; };
  hooks.gaming_mode_on = [&] { return on; };
  hooks.set_gaming_mode = [&](bool now, std::string_view reason) {
    on = now;
    note(std::string(now ? "on" : "off") + " (" + std::string(reason) + ")");
  };
  hooks.overlay_active = [&](bool active) { note(active ? "overlay" : "no overlay"); };
  hooks.manual_game = [&](const std::optional<GameChange>& g) { note("pin " + (g ? g->game_id : "none")); };
  // Only the second game runs under this process name, so its start is the one without the
  // "encoder" step.
  hooks.app_audio_off = [](std::string_view app) { return app == "muted.exe"; };
  hooks.speaker_encoder = [&] { note("encoder"); };
  hooks.download_resources = [&](const std::string& game) { note("download " + game); };
  hooks.follow_game = [&](std::optional<std::string> game) -> boost::asio::awaitable<void> {
    note("pipeline " + game.value_or("none"));
    co_return;
  };
  hooks.refresh_biasing = [&](std::string reason) -> boost::asio::awaitable<void> {
    note("biasing (" + reason + ")");
    co_return;
  };
  hooks.reevaluate_tier = [&](std::string reason) { note("tier (" + reason + ")"); };

  // All the events are sent before the reactions start reading, so the channel has to hold the six
  // of them.
  auto [tx, rx] = runtime::broadcast<GameDetectionEvent>(32);
  tx.send(events::GameStarted{"alpha", "Alpha", "alpha.exe", 7});
  tx.send(events::ServiceStarted{3000});
  tx.send(events::GameStopped{"alpha", "Alpha", 5});
  tx.send(events::GameStarted{"beta", "Beta", "muted.exe", 8});
  tx.send(events::ManualOverrideSet{"gamma"});
  tx.send(events::ManualOverrideCleared{});
  { auto closing = std::move(tx); }
  // The sender is already gone, so the reactions work through the waiting events and then end;
  // with a live sender this would go on waiting, as the token is not cancelled.
  auto done = (*rt)->block_on(run_reactions(std::move(rx), hooks, runtime::CancellationToken{}));
  ASSERT_TRUE(done.has_value());
  // The service's own start event leaves no step. The second game was not stopped before the pin,
  // so gaming mode is still on and the pin adds no "on" step; clearing the pin then switches it
  // off without a "tier" step.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "on (game started)", "encoder", "overlay", "download alpha", "pipeline alpha",
                       "biasing (game started)",
                       "off (game stopped)", "no overlay", "pipeline none", "biasing (game stopped)",
                       "tier (a game exited)",
                       "on (game started)", "overlay", "download beta", "pipeline beta", "biasing (game started)",
                       "pin gamma", "encoder", "overlay", "download gamma", "pipeline gamma",
                       "biasing (manual override)",
                       "pin none", "off (manual override cleared)", "no overlay", "pipeline none",
                       "biasing (manual override cleared)"}));
}

}  // namespace
}  // namespace kavrel::game::detection
