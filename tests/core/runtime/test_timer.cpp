#include "core/runtime/timer.h"

#include "support.h"

#include <thread>
#include <vector>

namespace kavrel::runtime {
namespace {

using namespace testing;
using boost::asio::awaitable;

using TimerTest = WithRuntime;

TEST_F(TimerTest, SleepEndsAtItsTimeOrWhenCancelled) {
  auto before = Clock::now();
  run(*rt, sleep(5ms));
  EXPECT_GE(Clock::now() - before, 5ms);

  CancellationToken token;
  auto sleeping = rt->spawn([token]() -> awaitable<std::expected<void, WaitError>> {
    co_return co_await sleep(std::chrono::hours(1), token);
  });
  EXPECT_FALSE(sleeping.wait_for(20ms));
  token.cancel();
  auto r = finish(sleeping);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(), WaitError::Cancelled);

  // A token deadline before the end of the sleep reads as a time-out.
  auto timed = run(*rt, sleep(std::chrono::hours(1), CancellationToken::timeout_after(5ms)));
  EXPECT_EQ(timed.error(), WaitError::TimedOut);
}

struct StallCase {
  const char* label;
  MissedTicks policy;
};

// The consumer takes one tick, stalls for 12 periods, then collects ticks. Every tick reports the
// instant it was due, so the checks look at the schedule, not at how fast the test ran.
TEST_F(TimerTest, IntervalBurstDeliversMissedTicksSkipDropsThem) {
  // Long enough that a busy machine does not make the first ticks late by a whole period.
  constexpr auto kPeriod = 20ms;
  constexpr int kStallPeriods = 12;
  for (StallCase c : {StallCase{"burst", MissedTicks::Burst}, StallCase{"skip", MissedTicks::Skip}}) {
    for (bool coroutine : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (coroutine ? " coroutine" : " thread"));
      Interval iv(kPeriod, c.policy);
      std::vector<Clock::time_point> due;
      Clock::time_point stall_end;
      // (No co_await inside ?: here: g++ 12 evaluates both arms.)
      auto consume = [&]() -> awaitable<void> {
        for (int i = 0; i < 31; ++i) {
          if (i == 1) {
            if (coroutine) co_await sleep(kStallPeriods * kPeriod);
            else std::this_thread::sleep_for(kStallPeriods * kPeriod);
            stall_end = Clock::now();
          }
          if (coroutine) {
            Clock::time_point t = co_await iv.tick();
            due.push_back(t);
          } else {
            due.push_back(iv.tick_blocking());
          }
        }
      };
      run(*rt, consume());

      const auto start = due.front();
      int caught_up = 0;  // ticks handed out after the stall that were already due when it ended
      for (std::size_t i = 1; i < due.size(); ++i) {
        EXPECT_EQ((due[i] - start) % kPeriod, Clock::duration::zero()) << "tick " << i << " off the grid";
        EXPECT_GT(due[i], due[i - 1]);
        if (due[i] <= stall_end) ++caught_up;
      }
      if (c.policy == MissedTicks::Burst) {
        // None dropped: consecutive grid points, and at least the stall's worth came at once.
        for (std::size_t i = 1; i < due.size(); ++i) EXPECT_EQ(due[i] - due[i - 1], kPeriod);
        EXPECT_GE(caught_up, kStallPeriods);
      } else {
        // One late tick, then the schedule jumps ahead over everything missed.
        EXPECT_EQ(caught_up, 1);
        EXPECT_EQ(due[1] - due[0], kPeriod);
        EXPECT_GT(due[2] - due[1], kPeriod);
        EXPECT_GT(due[2], stall_end);
      }
    }
  }
}

// Ticks report the instant they were due, so the first one is checked against the
// moment the interval was made, however slowly the test runs.
TEST(Interval, FirstTickImmediateOrAfterOnePeriod) {
  for (FirstTick first : {FirstTick::Immediate, FirstTick::AfterPeriod}) {
    const auto before = Clock::now();
    Interval iv(5ms, MissedTicks::Burst, first);
    const auto after = Clock::now();
    const auto offset = first == FirstTick::Immediate ? 0ms : 5ms;
    auto t0 = iv.tick_blocking();
    auto t1 = iv.tick_blocking();
    EXPECT_EQ(t1 - t0, 5ms);
    EXPECT_GE(t0, before + offset);
    EXPECT_LE(t0, after + offset);
  }
  Interval tiny(0ms);
  EXPECT_EQ(tiny.period(), 1ms);
}

}  // namespace
}  // namespace kavrel::runtime
