// The application's game detector over a fake process table and a fake clock.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/game/detector.h"

namespace kavrel::client::game {
namespace {

using kavrel::game::detection::ProcessReading;
using namespace std::chrono_literals;

// Tests the game detector on a process list and a clock that the fixture supplies through two
// callbacks, so a test alters the machine between polls and gets the same events on every run. A
// poll compares the list with the current game and returns starts and stops; a game named by hand
// takes the place of automatic detection until it is given back. Two tests do without the fixture:
// one watches a real child process, the other checks the document that names a game to the engine.
constexpr std::uint64_t MiB = 1024 * 1024;

// Read afresh whenever the detector asks, so a change shows at the next poll. The clock starts at
// its epoch and moves only when a test moves it.
struct Machine {
  std::vector<ProcessReading> procs;
  GameDetector::Clock::time_point now{};
};

class Detector : public ::testing::Test {
 protected:
  std::shared_ptr<Machine> m = std::make_shared<Machine>();
  // Each callback holds its own copy of the shared pointer, so m has to be declared before det.
  GameDetector det{[m = m] { return m->procs; }, [m = m] { return m->now; }};

  // Takes the memory in MiB and stores bytes: the default of 100 becomes 104857600.
  void run(std::string name, std::uint32_t pid, std::uint64_t mib = 100, std::optional<std::uint32_t> parent = {}) {
    m->procs.push_back({pid, std::move(name), parent, mib * MiB, 0.0});
  }
  void end(std::uint32_t pid) { std::erase_if(m->procs, [&](const auto& p) { return p.pid == pid; }); }
};

// Wraps the event in the variant type, so that whole event lists can be compared.
GameEvent started(std::string id, std::string name, std::string exe, std::uint32_t pid) {
  return events::GameStarted{std::move(id), std::move(name), std::move(exe), pid};
}
GameEvent stopped(std::string id, std::string name, std::uint64_t secs) {
  return events::GameStopped{std::move(id), std::move(name), secs};
}

TEST_F(Detector, ReportsAGameThatRunsAtTheFirstPollThenItsStopWithWholeSeconds) {
  run("bash", 1);
  run("VALORANT-Win64-Shipping.exe", 40);
  EXPECT_EQ(det.poll(), (std::vector<GameEvent>{started("valorant", "VALORANT", "VALORANT-Win64-Shipping.exe", 40)}));
  EXPECT_TRUE(det.poll().empty());
  // 65.7 seconds are reported as 65: the play time is cut to whole seconds, not rounded.
  m->now += 65700ms;
  end(40);
  EXPECT_EQ(det.poll(), (std::vector<GameEvent>{stopped("valorant", "VALORANT", 65)}));
  EXPECT_FALSE(det.current_game());
  EXPECT_TRUE(det.poll().empty());
}

TEST_F(Detector, FollowsTheGameThroughAReplacedProcessAndKeepsItsPlayTime) {
  run("cs2.exe", 10);
  det.poll();
  m->now += 10s;
  end(10);
  run("cs2.exe", 11);
  // A replaced process is announced by another start with the new pid and no stop before it. The
  // display name is the same before and after the poll, so it does not matter which argument is
  // evaluated first.
  EXPECT_EQ(det.poll(), (std::vector<GameEvent>{started("csgo", det.current_game()->display_name, "cs2.exe", 11)}));
  m->now += 5s;
  end(11);
  auto out = det.poll();
  ASSERT_EQ(out.size(), 1u);
  // 10 seconds under pid 10 plus 5 under pid 11: the time runs on from the first start.
  EXPECT_EQ(std::get<events::GameStopped>(out[0]).duration_secs, 15u);
}

TEST_F(Detector, HoldsAGameWhoseProcessRunsUnderANameThatNoLongerMatches) {
  run("cs2.exe", 10);
  det.poll();
  // The pid stays while the name stops matching, so the game is held by its pid alone.
  m->procs[0].name = "renamed";
  EXPECT_TRUE(det.poll().empty());
  EXPECT_TRUE(det.poll().empty());
  // Each of the two polls that found the process without a matching name counts once; the end of
  // the game sets the count back to 0.
  EXPECT_EQ(det.hold_count(), 2u);
  ASSERT_TRUE(det.current_game());
  EXPECT_EQ(det.current_game()->pid, 10u);
  end(10);
  EXPECT_EQ(det.poll().size(), 1u);
  EXPECT_EQ(det.hold_count(), 0u);
}

TEST_F(Detector, AGameChangeStopsTheOldGameBeforeStartingTheNew) {
  run("cs2.exe", 10);
  det.poll();
  m->now += 3s;
  end(10);
  run("bg3_dx11.exe", 20);
  auto out = det.poll();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<events::GameStopped>(out[0]).game_id, "csgo");
  EXPECT_EQ(std::get<events::GameStopped>(out[0]).duration_secs, 3u);
  EXPECT_EQ(std::get<events::GameStarted>(out[1]).game_id, "baldurs_gate_3");
}

TEST_F(Detector, NamesOfNoGameTriggerNothing) {
  // Untrusted names: control bytes, invalid UTF-8, a path in front, a very long name.
  run("cs2.exe\nvalorant.exe", 1);
  // The literal is split because a hex escape takes in all hex digits that follow and would
  // swallow the c of cs2.
  run("\xff\xfe" "cs2.exe", 2);
  run("/games/cs2.exe", 3);
  run(std::string(4096, 'a') + ".exe", 4);
  run("cs2.exe ", 5);
  // Names are compared whole: cs2.exe alone would be a game, but a path before it or a space after
  // it makes it none.
  EXPECT_TRUE(det.poll().empty());
  EXPECT_FALSE(det.current_game());
}

TEST_F(Detector, AnUnknownManualGameIsRefusedAndChangesNothing) {
  run("cs2.exe", 10);
  det.poll();
  auto r = det.set_manual_game("no_such_game");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Game not found: no_such_game");
  EXPECT_EQ(det.current_game()->game_id, "csgo");
  EXPECT_FALSE(det.manual_game());
  // Giving detection back when nothing was named by hand succeeds and reports no event.
  auto cleared = det.set_manual_game(std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->empty());
}

TEST_F(Detector, AManualGameWithoutProcessIsTrackedOnceItStartsAndReleasedWhenItEnds) {
  run("cs2.exe", 10);
  det.poll();
  auto r = det.set_manual_game("valorant");
  ASSERT_TRUE(r);
  // Naming B while A is current: no stop for A.
  EXPECT_EQ(*r, (std::vector<GameEvent>{events::ManualOverrideSet{"valorant"},
                                         started("valorant", "VALORANT", "manual", 0)}));
  EXPECT_EQ(set_game_doc(det.current_game(), true, true),
            nlohmann::json::parse(R"({"id":"valorant","pid":0,"display_name":"VALORANT","gaming":true,"manual":true})"));
  // cs2 still runs under pid 10, but it is not reported while valorant is named by hand.
  EXPECT_TRUE(det.poll().empty());
  // Both processes belong to valorant. The poll reports pid 51, which uses more memory, 900
  // against 100 MiB, although it is listed second.
  run("valorant.exe", 50, 100);
  run("VALORANT-Win64-Shipping.exe", 51, 900);
  EXPECT_EQ(det.poll(), (std::vector<GameEvent>{started("valorant", "VALORANT", "VALORANT-Win64-Shipping.exe", 51)}));
  EXPECT_TRUE(det.poll().empty());
  end(50);
  end(51);
  // The end of the process does not end a game named by hand: it returns to pid 0 with a new start
  // and no stop.
  EXPECT_EQ(det.poll(), (std::vector<GameEvent>{started("valorant", "VALORANT", "manual", 0)}));
  EXPECT_TRUE(det.poll().empty());
  // Giving detection back reports the still-running cs2 anew.
  auto back = det.set_manual_game(std::nullopt);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(std::get<events::GameStopped>((*back)[0]).game_id, "valorant");
  EXPECT_EQ((*back)[1], GameEvent{events::ManualOverrideCleared{}});
  // The stop left no current game, so cs2, which ran all along, counts as new at the next poll.
  EXPECT_EQ(std::get<events::GameStarted>(det.poll().at(0)).game_id, "csgo");
}

// A real child process that calls itself by a known game's executable name.
TEST(DetectorOnThisMachine, AChildNamedAsAGameIsDetectedAndItsEndIsReported) {
  // Without callbacks the detector uses the real process table and clock.
  GameDetector det;
  det.poll();  // whatever this machine runs already
  char name[] = "cs2.exe";
  char seconds[] = "600";
  // The program run is sleep, but its first argument says cs2.exe, so detection here rests on the
  // name the process was given and not on its file.
  char* argv[] = {name, seconds, nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  bool seen = false;
  while (!seen) {  // the child shows in /proc once exec'd: the test's time-out bounds the wait
    for (const auto& e : det.poll())
      if (const auto* s = std::get_if<events::GameStarted>(&e))
        seen = s->game_id == "csgo" && s->pid == static_cast<std::uint32_t>(child) && s->process_name == "cs2.exe";
  }
  kill(child, SIGKILL);
  int status = 0;
  // Reaps the child before the next poll; a killed child that nobody has waited for stays in the
  // process table as a zombie.
  waitpid(child, &status, 0);
  const auto out = det.poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<events::GameStopped>(out[0]).game_id, "csgo");
  EXPECT_FALSE(det.current_game());
}

TEST(GameDoc, NamesTheGameToTheEngineInKeyOrder) {
  struct Case {
    std::optional<DetectedGame> game;
    std::string text;
  };
  // The exe field needs both a pid and a name: "manual" is left out at pid 0 but kept at pid 3,
  // and an empty name is left out even at pid 3.
  const std::vector<Case> cases = {
      {std::nullopt, R"({"gaming":false,"id":null,"manual":false})"},
      {DetectedGame{"cs2", "Counter-Strike 2", "cs2.exe", 7, false, false},
       R"({"display_name":"Counter-Strike 2","exe":"cs2.exe","gaming":true,"id":"cs2","manual":false,"pid":7})"},
      {DetectedGame{"cs2", "CS", "manual", 0, false, false},
       R"({"display_name":"CS","gaming":true,"id":"cs2","manual":false,"pid":0})"},
      {DetectedGame{"cs2", "CS", "manual", 3, false, false},
       R"({"display_name":"CS","exe":"manual","gaming":true,"id":"cs2","manual":false,"pid":3})"},
      {DetectedGame{"cs2", "CS", "", 3, false, false},
       R"({"display_name":"CS","gaming":true,"id":"cs2","manual":false,"pid":3})"},
  };
  // Compares the dumped text and not the parsed document, so the key order is checked too.
  for (const auto& c : cases) EXPECT_EQ(set_game_doc(c.game, c.game.has_value(), false).dump(), c.text);
}

}  // namespace
}  // namespace kavrel::client::game
