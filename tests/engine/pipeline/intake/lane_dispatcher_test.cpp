// Sharing two recognition lanes among sources, tick by tick on instants the
// test chooses: free lanes at once in queue order, taking a lane after waiting
// (by priority, utterance and holder age), the re-queue of a source that lost
// its lane, quiet and vanished holders, and freeing everything.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/pipeline/intake/lane_dispatcher.h"

namespace kavrel::pipeline::intake {
namespace {

using namespace kavrel::audio;

using Clock = LaneDispatcher::Clock;
using std::chrono::milliseconds;

// Drives a LaneDispatcher through scripted instants and compares the lane events it returns with
// the expected ones. Small builders turn seconds and ids into demands and events, a scenario
// strings them into ticks, and one runner feeds the ticks in order to a single dispatcher.
// Holders, assignment times and re-queue entries carry over between ticks, so what a tick expects
// depends on those before it. The last two tests go on to inspect the state left behind: the
// re-queue list, queue keys and lanes.
const Clock::time_point kT0 = Clock::time_point{} + std::chrono::hours(1);

// Fractions of a millisecond are cut off by the cast, so 0.5 becomes exactly 500 ms after kT0.
Clock::time_point at(double seconds) {
  return kT0 + milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

// The larger number is served first: when both wait from 0 s, the kGame source gets lane 0 and the
// kDesktop source lane 1.
constexpr std::uint8_t kDesktop = 0;
constexpr std::uint8_t kGame = 1;

// A source with speech waiting since `since` seconds.
SourceDemand waiting(std::uint32_t id, std::uint8_t priority, double since, bool utterance = false) {
  // Fields are filled by position, so this order must match SourceDemand: waiting since, last
  // activity, id, utterance flag, priority.
  return SourceDemand{at(since), std::nullopt, id, static_cast<std::uint8_t>(utterance ? 1 : 0), priority};
}

// A source with nothing to recognise, last active at `last` seconds (none when negative).
SourceDemand idle(std::uint32_t id, std::uint8_t priority, double last = -1.0) {
  // With no waiting instant the source asks for nothing. A holder described this way is a quiet
  // one, and its last activity decides how long it may keep the lane.
  return SourceDemand{std::nullopt, last < 0 ? std::nullopt : std::optional(at(last)), id, 0, priority};
}

LaneEvent assigned(std::uint32_t id, std::uint64_t lane) { return {LaneEvent::kAssigned, 0, id, lane}; }
// The busy flag takes part in the comparison, so an expected release must also say whether the
// lane was reported busy in that tick.
LaneEvent released(std::uint32_t id, std::uint64_t lane, bool busy = false) {
  return {LaneEvent::kReleased, static_cast<std::uint8_t>(busy ? 1 : 0), id, lane};
}

// The demands are the full list for that instant: a holder left out of it counts as vanished and
// loses its lane. An empty want means the tick must produce no events at all.
struct Tick {
  double at_s;
  std::vector<SourceDemand> demands;
  std::vector<int> busy;  // per lane; may be shorter than the lanes
  std::vector<LaneEvent> want;
};

// The runner does not print the name; the table test puts it into failure messages through
// SCOPED_TRACE.
struct Scenario {
  const char* name;
  std::vector<Tick> ticks;
};

// Text for failure messages: released(1, 0, true) reads "release 1@0 busy; ", and an empty list
// gives an empty string.
std::string describe(const std::vector<LaneEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    out += (e.kind == LaneEvent::kAssigned ? "assign " : "release ") + std::to_string(e.source_id) + "@" +
           std::to_string(e.lane) + (e.was_busy ? " busy" : "") + "; ";
  }
  return out;
}

// The dispatcher belongs to the caller, which can therefore examine its state after the last tick.
void run(const Scenario& s, LaneDispatcher& d) {
  for (std::size_t i = 0; i < s.ticks.size(); ++i) {
    const Tick& t = s.ticks[i];
    // dispatch takes a span of bool, which a vector of bool could not supply, so the flags are
    // copied here. The array has room for four, the most a tick may list.
    std::array<bool, 4> busy{};
    for (std::size_t lane = 0; lane < t.busy.size(); ++lane) busy[lane] = t.busy[lane] != 0;
    // The span is as long as the tick's own list, not the array, so a lane without a flag reaches
    // the dispatcher as missing rather than as false.
    const auto events = d.dispatch(at(t.at_s), t.demands, std::span<const bool>(busy.data(), t.busy.size()));
    // A mismatch does not stop the run, so later ticks may fail merely as a consequence of the
    // first one.
    EXPECT_EQ(events, t.want) << "tick " << i << " at " << t.at_s << " s: got " << describe(events)
                              << " wanted " << describe(t.want);
  }
}

TEST(LaneDispatcher, ScenariosOnTwoLanes) {
  // Sources 1 and 3 (priority 0) hold the lanes from 0 s and 1 s; source 4
  // (priority 0) waits from 2 s.
  const Tick two_held = {1, {waiting(1, kDesktop, 0), waiting(3, kDesktop, 1)}, {1}, {assigned(3, 1)}};
  // Source 1 got lane 0 at 0 s and source 3 got lane 1 at 1 s, so lane 0 is the earliest assigned.
  // Source 4 waits from 2 s, which makes t = 8 a wait of 6 s and t = 12 a wait of 10 s.
  const auto held_then = [&](double t, bool utter1, bool utter3, std::vector<LaneEvent> want) {
    return Tick{t,
                {waiting(1, kDesktop, 0, utter1), waiting(3, kDesktop, 1, utter3), waiting(4, kDesktop, 2)},
                {1, 1},
                std::move(want)};
  };
  // Limits are tested on both sides. At 7.9 s source 4 has waited 5.9 s and gets nothing; at 8 s
  // it takes a lane. A quiet holder last active at 10 s keeps its lane at 11.9 s and loses it at
  // 12 s. At 6.5 s a kGame source waiting since 0.5 s has reached 6 s, enough to take from an
  // equal, yet the kDesktop holder on lane 1 is the one that yields.
  const std::vector<Scenario> table = {
      {"desktop and game start together: the game source first, to lane 0",
       {{0, {waiting(1, kDesktop, 0), waiting(2, kGame, 0)}, {}, {assigned(2, 0), assigned(1, 1)}}}},
      {"equal priority waits 6 whole seconds, then takes the earliest assigned lane",
       {{0, {waiting(1, kDesktop, 0)}, {}, {assigned(1, 0)}},
        two_held,
        held_then(7.9, false, false, {}),
        held_then(8, false, false, {released(1, 0, true), assigned(4, 0)})}},
      {"an utterance shields its holder for 10 s: the other lane is taken",
       {{0, {waiting(1, kDesktop, 0)}, {}, {assigned(1, 0)}},
        two_held,
        held_then(8, true, false, {released(3, 1, true), assigned(4, 1)})}},
      {"both in utterances: nothing until 10 s, then the earliest assigned regardless",
       {{0, {waiting(1, kDesktop, 0)}, {}, {assigned(1, 0)}},
        two_held,
        held_then(9, true, true, {}),
        held_then(11.9, true, true, {}),
        held_then(12, true, true, {released(1, 0, true), assigned(4, 0)})}},
      {"a priority-1 holder is never taken by a priority-0 source",
       {{0, {waiting(1, kGame, 0), waiting(2, kGame, 0)}, {}, {assigned(1, 0), assigned(2, 1)}},
        {100, {waiting(1, kGame, 0), waiting(2, kGame, 0), waiting(3, kDesktop, 0)}, {1, 1}, {}}}},
      {"the game source takes a desktop lane after 1 whole second, not before",
       {{0, {waiting(1, kDesktop, 0), waiting(5, kGame, 0)}, {}, {assigned(5, 0), assigned(1, 1)}},
        {0.5, {waiting(1, kDesktop, 0), waiting(5, kGame, 0), waiting(2, kGame, 0.5)}, {1, 1}, {}},
        {1.5, {waiting(1, kDesktop, 0), waiting(5, kGame, 0), waiting(2, kGame, 0.5)}, {1, 1},
         {released(1, 1, true), assigned(2, 1)}}}},
      {"among eligible holders the lowest priority goes first, whatever its lane",
       {{0, {waiting(1, kDesktop, 0), waiting(5, kGame, 0)}, {}, {assigned(5, 0), assigned(1, 1)}},
        {6.5, {waiting(1, kDesktop, 0), waiting(5, kGame, 0), waiting(2, kGame, 0.5)}, {1, 1},
         {released(1, 1, true), assigned(2, 1)}}}},
      {"a holder in an utterance keeps its lane from a game source until 10 s",
       {{0, {waiting(1, kDesktop, 0, true)}, {}, {assigned(1, 0)}},
        {0, {waiting(1, kDesktop, 0, true), waiting(3, kDesktop, 0, true)}, {1}, {assigned(3, 1)}},
        {5, {waiting(1, kDesktop, 0, true), waiting(3, kDesktop, 0, true), waiting(2, kGame, 1)}, {1, 1}, {}},
        {11, {waiting(1, kDesktop, 0, true), waiting(3, kDesktop, 0, true), waiting(2, kGame, 1)}, {1, 1},
         {released(1, 0, true), assigned(2, 0)}}}},
      {"a source that lost its lane queues from that moment, behind longer waiters",
       {{0, {waiting(1, kDesktop, 0)}, {}, {assigned(1, 0)}},
        two_held,
        {8, {waiting(1, kDesktop, 0), waiting(3, kDesktop, 1), waiting(4, kDesktop, 2), waiting(5, kDesktop, 3)},
         {1, 1}, {released(1, 0, true), assigned(4, 0)}},
        // Source 3 is gone: its lane goes to 5 (queued since 3 s) before 1 (re-queued at 8 s).
        {9, {waiting(1, kDesktop, 0), waiting(4, kDesktop, 2), waiting(5, kDesktop, 3)}, {1, 0},
         {released(3, 1), assigned(5, 1)}}}},
      {"a quiet holder keeps its lane for 2 whole seconds after its activity while nobody waits",
       {{0, {waiting(1, kDesktop, 0)}, {}, {assigned(1, 0)}},
        {11.9, {idle(1, kDesktop, 10)}, {}, {}},
        {12, {idle(1, kDesktop, 10)}, {}, {released(1, 0)}}}},
      {"a quiet holder gives its lane up in the first tick another source waits",
       {{0, {waiting(1, kDesktop, 0)}, {}, {assigned(1, 0)}},
        {10.5, {idle(1, kDesktop, 10), waiting(2, kDesktop, 10.5)}, {}, {released(1, 0), assigned(2, 0)}}}},
      {"a quiet holder without activity is released; a busy one is kept",
       {{0, {waiting(1, kDesktop, 0), waiting(2, kDesktop, 0)}, {}, {assigned(1, 0), assigned(2, 1)}},
        {1, {idle(1, kDesktop), idle(2, kDesktop)}, {0, 1}, {released(1, 0)}}}},
      {"a vanished holder is released, was_busy copied from its flag (missing flag: not busy)",
       {{0, {waiting(1, kDesktop, 0), waiting(2, kDesktop, 0)}, {}, {assigned(1, 0), assigned(2, 1)}},
        {1, {}, {1}, {released(1, 0, true), released(2, 1)}}}},
      {"a holder that still waits keeps its lane even when not busy",
       {{0, {waiting(1, kDesktop, 0)}, {}, {assigned(1, 0)}}, {30, {waiting(1, kDesktop, 0)}, {0, 0}, {}}}},
  };
  for (const auto& s : table) {
    SCOPED_TRACE(s.name);
    // A new dispatcher for each scenario keeps holders and re-queue entries from leaking into the
    // next.
    LaneDispatcher d(2, kT0);
    run(s, d);
  }
}

TEST(LaneDispatcher, QueueKeyIsTheLaterOfWaitingAndTheLostLane) {
  LaneDispatcher d(1, kT0);
  // One lane forces the loss: source 2 has waited 1 s with the higher priority, so source 1 is put
  // out at 1 s. No busy flags are given, hence a release that is not busy.
  run({"source 1 loses its lane to the game source at 1 s",
       {{0, {waiting(1, kDesktop, 0)}, {}, {assigned(1, 0)}},
        {1, {waiting(1, kDesktop, 0), waiting(2, kGame, 0)}, {}, {released(1, 0), assigned(2, 0)}}}},
      d);
  ASSERT_EQ(d.requeue().size(), 1u);
  // Waiting since 0 s but put out at 1 s: the later instant, 1 s, is the key.
  EXPECT_EQ(d.queue_key(waiting(1, kDesktop, 0), at(5)), at(1));
  EXPECT_EQ(d.queue_key(waiting(1, kDesktop, 3), at(5)), at(3)) << "a later wait wins over the re-queue";
  EXPECT_EQ(d.queue_key(idle(7, kDesktop), at(5)), at(5)) << "no wait: now";

  // The entry is forgotten once source 1 stops waiting.
  const std::vector<SourceDemand> stopped = {idle(1, kDesktop), waiting(2, kGame, 0)};
  // Source 2 still waits and so keeps the lane, which is why this tick yields no events while the
  // entry of source 1 is dropped.
  EXPECT_TRUE(d.dispatch(at(2), stopped, {}).empty());
  EXPECT_TRUE(d.requeue().empty());
}

TEST(LaneDispatcher, ReleaseAllFreesEveryLaneAndForgetsTheQueue) {
  LaneDispatcher empty(2, kT0);
  EXPECT_TRUE(empty.release_all(at(1)).empty());

  LaneDispatcher d(2, kT0);
  // Both holders have the same priority and assignment time, so the tie falls to lane 0 and source
  // 1 is re-queued.
  run({"three sources on two lanes, one re-queued",
       {{0, {waiting(1, kDesktop, 0), waiting(2, kDesktop, 0)}, {}, {assigned(1, 0), assigned(2, 1)}},
        {2, {waiting(1, kDesktop, 0), waiting(2, kDesktop, 0), waiting(3, kGame, 0)}, {1, 1},
         {released(1, 0, true), assigned(3, 0)}}}},
      d);
  // Without an entry here, the later check that the list is empty would prove nothing.
  ASSERT_FALSE(d.requeue().empty());
  // Events come in lane order, not by source id, and are not marked busy, since release_all is
  // given no flags.
  EXPECT_EQ(d.release_all(at(3)), (std::vector<LaneEvent>{released(3, 0), released(2, 1)}));
  EXPECT_TRUE(d.requeue().empty());
  for (const auto& lane : d.lanes()) {
    EXPECT_EQ(lane.occupied, 0u);
    // Freed lanes carry the instant of the release, not the one of their last assignment.
    EXPECT_EQ(lane.since, at(3));
  }
  // Lanes already free produce no second release.
  EXPECT_TRUE(d.release_all(at(4)).empty());
}

}  // namespace
}  // namespace kavrel::pipeline::intake
