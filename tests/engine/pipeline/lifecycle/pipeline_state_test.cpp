// The pipeline lifecycle: transitions, refusals, the cancel flag, engine ids and the start counter.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/pipeline/lifecycle/pipeline_state.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::pipeline {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The state reads its time through a lambda holding `this`, so tests move time by adding to `now`.
// An instance must stay where it was built, because a copy's clock would still read the first
// object. The two logs keep info lines and warnings apart, so each list can be compared whole.
struct ClockedState {
  Clock::time_point now{};
  PipelineState state{[this] { return now; }};
  testing::CapturedLog info{log::Level::info};
  testing::CapturedLog warnings{log::Level::warn};
};

TEST(PipelineState, ARunFromStartToStopAndTheNextStart) {
  ClockedState f;
  EXPECT_EQ(f.state.snapshot().phase, Phase::Uninit);
  // Time moves before the step, so `since` can only match if the transition read the clock again
  // and did not keep the starting time.
  f.now += 5s;
  auto token = f.state.try_begin_init();
  ASSERT_TRUE(token);
  auto s = f.state.snapshot();
  EXPECT_EQ(s.phase, Phase::Initializing);
  EXPECT_EQ(s.since, f.now);
  EXPECT_EQ(s.cancel, *token);  // shared, not copied
  EXPECT_FALSE(s.engine_id);

  // The first engine gets id 0, so 0 is a valid id and cannot stand for the absence of one.
  EXPECT_EQ(f.state.enter_ready(*token), 0U);
  // The snapshot offers the cancel flag while a start is preparing; once ready it is gone, though
  // the test still holds its token.
  EXPECT_FALSE(f.state.snapshot().cancel);
  f.now += 2s;
  EXPECT_EQ(f.state.begin_run(), 0U);
  EXPECT_TRUE(f.state.is_running());
  EXPECT_EQ(f.state.snapshot().since, f.now);
  f.state.begin_stop();
  EXPECT_FALSE(f.state.is_running());
  EXPECT_EQ(f.state.snapshot().engine_id, 0U);
  f.state.finish_stop();
  EXPECT_EQ(f.state.snapshot().phase, Phase::Ready);

  // A finished stop lands in ready, not uninit, and a start is accepted from there. It gets a flag
  // of its own, so firing the old one cannot cancel it.
  auto again = f.state.try_begin_init();
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *token);
  EXPECT_EQ(f.state.enter_ready(*again), 1U);
  EXPECT_EQ(f.state.init_claims(), 2U);

  // The whole list is compared, so an extra, missing or reordered line fails. The line for a start
  // names no earlier state: it reads the same from uninit and from ready.
  EXPECT_EQ(f.info.snapshot(), (std::vector<std::string>{
                                   "[LIFECYCLE] → initializing",
                                   "[LIFECYCLE] initializing → ready (engine_id=0)",
                                   "[LIFECYCLE] ready → running (engine_id=0)",
                                   "[LIFECYCLE] running → stopping (engine_id=0)",
                                   "[LIFECYCLE] stopping → ready (engine_id=0)",
                                   "[LIFECYCLE] → initializing",
                                   "[LIFECYCLE] initializing → ready (engine_id=1)",
                               }));
  EXPECT_TRUE(f.warnings.snapshot().empty());
}

// Each row brings the lifecycle into a state, then applies one step that must change nothing.
TEST(PipelineState, StepsOutsideTheirStateChangeNothing) {
  using Setup = std::function<void(PipelineState&)>;
  const Setup initializing = [](PipelineState& s) { (void)s.try_begin_init(); };
  // Dereferencing the token relies on the start being accepted, which holds because each row
  // begins with a new state.
  const Setup ready = [](PipelineState& s) { (void)s.enter_ready(*s.try_begin_init()); };
  const Setup running = [&](PipelineState& s) {
    ready(s);
    (void)s.begin_run();
  };
  const Setup uninit = [](PipelineState&) {};
  struct Case {
    const char* name;
    Setup setup;
    std::function<void(PipelineState&)> step;
    Phase phase;
    const char* warning;  // nullptr: silent
  };
  // Misplaced starts and runs are refused with a warning, whereas misplaced cancels and stops pass
  // silently.
  const std::vector<Case> cases = {
      {"start while initializing", initializing, [](PipelineState& s) { EXPECT_FALSE(s.try_begin_init()); },
       Phase::Initializing, "[LIFECYCLE] try_begin_init rejected from state=initializing"},
      {"start while running", running, [](PipelineState& s) { EXPECT_FALSE(s.try_begin_init()); }, Phase::Running,
       "[LIFECYCLE] try_begin_init rejected from state=running"},
      {"run while running", running, [](PipelineState& s) { EXPECT_FALSE(s.begin_run()); }, Phase::Running,
       "[LIFECYCLE] begin_run rejected from state=running"},
      {"run while uninit", uninit, [](PipelineState& s) { EXPECT_FALSE(s.begin_run()); }, Phase::Uninit,
       "[LIFECYCLE] begin_run rejected from state=uninit"},
      {"run while initializing", initializing, [](PipelineState& s) { EXPECT_FALSE(s.begin_run()); },
       Phase::Initializing, "[LIFECYCLE] begin_run rejected from state=initializing"},
      {"cancel fired in ready", ready, [](PipelineState& s) { s.fire_init_cancel(); }, Phase::Ready, nullptr},
      {"cancel fired while running", running, [](PipelineState& s) { s.fire_init_cancel(); }, Phase::Running,
       nullptr},
      {"cancel_init in ready", ready, [](PipelineState& s) { s.cancel_init(nullptr); }, Phase::Ready, nullptr},
      {"stop while ready", ready, [](PipelineState& s) { s.begin_stop(); }, Phase::Ready, nullptr},
      {"stop while initializing", initializing, [](PipelineState& s) { s.begin_stop(); }, Phase::Initializing,
       nullptr},
      {"finish_stop while running", running, [](PipelineState& s) { s.finish_stop(); }, Phase::Running, nullptr},
      {"finish_stop while initializing", initializing, [](PipelineState& s) { s.finish_stop(); },
       Phase::Initializing, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineState state;
    c.setup(state);
    const auto before = state.snapshot();
    // The logs open after the setup, so its own transition lines are not counted against the step.
    testing::CapturedLog info(log::Level::info);
    testing::CapturedLog warnings(log::Level::warn);
    c.step(state);
    const auto after = state.snapshot();
    EXPECT_EQ(after.phase, c.phase);
    EXPECT_EQ(after.engine_id, before.engine_id);
    EXPECT_EQ(after.init_claims, before.init_claims);
    // The earlier snapshot shares the live flag, so loading it now shows whether the step fired
    // it. Rows set up as initializing are the ones that have a flag here.
    if (before.cancel) {
      EXPECT_FALSE(before.cancel->load());
    }
    if (c.warning) {
      EXPECT_EQ(warnings.snapshot(), std::vector<std::string>{c.warning});
    } else {
      EXPECT_TRUE(info.snapshot().empty());
    }
  }
}

// A stop that comes while the start prepares fires the flag and leaves the state to the start task.
TEST(PipelineState, StopDuringStartFiresTheFlagAndTheStartTaskWindsDown) {
  ClockedState f;
  auto token = f.state.try_begin_init();
  ASSERT_TRUE(token);
  // The stop notes the start counter, here 1, and passes it along. It still equals the current
  // count, so the flag fires; a count from before a newer start would be ignored.
  const auto seen_by_stop = f.state.init_claims();
  f.state.fire_init_cancel(seen_by_stop);
  f.state.begin_stop(seen_by_stop);
  EXPECT_TRUE((*token)->load(std::memory_order_acquire));
  EXPECT_EQ(f.state.phase(), Phase::Initializing);
  f.state.cancel_init(*token);
  EXPECT_EQ(f.state.phase(), Phase::Uninit);
  // The start task's late "models loaded" does not revive the cancelled start.
  EXPECT_FALSE(f.state.enter_ready(*token));
  EXPECT_EQ(f.state.phase(), Phase::Uninit);
  // The refused `enter_ready` is logged at info level, unlike the refused starts and runs above,
  // and `begin_stop` adds no line.
  EXPECT_EQ(f.info.snapshot(), (std::vector<std::string>{"[LIFECYCLE] → initializing",
                                                         "[LIFECYCLE] init cancel token fired",
                                                         "[LIFECYCLE] initializing → uninit (cancelled)",
                                                         "[LIFECYCLE] enter_ready rejected from state=uninit"}));
}

// A start while the previous stop is still in progress is accepted; that stop's end leaves it alone.
TEST(PipelineState, AStartDuringAStopOutlivesThatStop) {
  ClockedState f;
  (void)f.state.enter_ready(*f.state.try_begin_init());
  (void)f.state.begin_run();
  const auto seen_by_stop = f.state.init_claims();
  f.state.begin_stop(seen_by_stop);
  auto newer = f.state.try_begin_init();
  ASSERT_TRUE(newer);
  // The stop noted 1, but the newer start raised the counter to 2, so both late calls miss: the
  // phase does not fall back to ready and the new flag stays unfired.
  f.state.finish_stop(seen_by_stop);
  f.state.fire_init_cancel(seen_by_stop);
  EXPECT_EQ(f.state.phase(), Phase::Initializing);
  EXPECT_FALSE((*newer)->load());
  EXPECT_EQ(f.state.enter_ready(*newer), 1U);
}

// Of many starts at once exactly one is accepted, and only it is counted.
TEST(PipelineState, ConcurrentStartsAcceptOne) {
  PipelineState state;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // No thread moves the state on after its start, so threads that happen to run one after
      // another still find it initializing and are refused.
      if (state.try_begin_init()) ++accepted;
    });
  }
  // Joining comes first: the threads use `state` and `accepted` by reference, and the count is
  // final only once they have ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(state.init_claims(), 1U);
}

}  // namespace
}  // namespace kavrel::pipeline
