#include "engine/tts/synthesis/synthesis_pacer.h"

#include <gtest/gtest.h>

namespace kavrel::tts::cosy {
namespace {

using namespace std::chrono_literals;
using service::Duration;

double micros(Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Empties the process-wide carry-over slot (closing a pacer that owes nothing).
void drain_carry_over() {
  Pacer pacer = Pacer::begin();
  service::record_stage_time(pacer, Duration::zero());
}

TEST(SynthesisPacer, SleepOwedFollowsTheDuty) {
  struct Case {
    Duration work;
    float duty;
    Duration owed;
  };
  for (const Case c : {Case{10ms, 0.5F, 10ms}, Case{10ms, 1.0F, 0ms}, Case{10ms, 1.5F, 0ms}, Case{10ms, 0.25F, 30ms},
                       Case{0ms, 0.5F, 0ms}}) {
    const Duration owed = service::pacing_sleep(c.work, c.duty);
    EXPECT_NEAR(micros(owed), micros(c.owed), 1.0) << c.duty;
  }
}

TEST(SynthesisPacer, SmallDebtsAreSummedUntilFourMilliseconds) {
  drain_carry_over();
  Pacer pacer = Pacer::begin();
  EXPECT_EQ(pacer.duty(), 0.5F);
  EXPECT_EQ(pacer.debt(), Duration::zero());
  for (int piece = 1; piece <= 3; ++piece) {
    pacer.pay(1ms);
    EXPECT_EQ(pacer.slept(), Duration::zero()) << piece;
  }
  EXPECT_NEAR(micros(pacer.debt()), 3000.0, 1.0);
  pacer.pay(1ms);
  EXPECT_NEAR(micros(pacer.slept()), 4000.0, 1.0);
  EXPECT_EQ(pacer.debt(), Duration::zero());
}

TEST(SynthesisPacer, WhatARunStillOwesIsPaidByTheNextOne) {
  drain_carry_over();
  Pacer first = Pacer::begin();
  first.pay(2ms);  // 2 ms owed, not slept yet
  service::record_stage_time(first, 1s);  // and 1 s more for the last piece
  EXPECT_EQ(first.debt(), Duration::zero());
  EXPECT_EQ(first.slept(), Duration::zero());  // closing never sleeps

  Pacer next = Pacer::begin();  // owes 1.002 s less the time since the first closed
  EXPECT_GT(next.debt(), Duration::zero());
  EXPECT_LE(next.debt(), Duration(1002ms));
  // Taken once: a third pacer owes nothing.
  EXPECT_EQ(Pacer::begin().debt(), Duration::zero());
}

}  // namespace
}  // namespace kavrel::tts::cosy
