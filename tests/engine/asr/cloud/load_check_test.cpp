/*
 * Compares load samples with a memory need in MiB and checks which verdict comes out, first on
 * hand-built samples and then on samples from measure(). The verdict weighs free graphics memory
 * first, then GPU use, then what other programs take of the processors, and a figure marked
 * unknown does not count against a start. The environment variable KAVREL_TEST_MACHINE_LOAD
 * decides whether measure() reads the real machine, so a test that changes it has to put it back
 * for the tests that follow. The last test covers the delayed notice, which runs the installed
 * hook from another thread.
 */
#include "engine/asr/cloud/load_check.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <string>

#include <cstdlib>

#include "engine/asr/cloud/route_state.h"
#include "tests/support/common/user_token.h"

namespace kavrel::asr::cloud::load_check {
namespace {

LoadSample gpu(std::uint64_t free_mb, std::optional<float> util = std::nullopt) {
  LoadSample s;
  s.gpu_known = true;
  s.free_vram_mb = free_mb;
  // Without a figure gpu_util stays 0, so gpu_util_known is what tells an unknown use from an idle
  // GPU.
  s.gpu_util_known = util.has_value();
  s.gpu_util = util.value_or(0.0F);
  s.processors = 8;
  return s;
}

LoadSample cpu(float others, std::uint64_t processors) {
  LoadSample s;
  s.cpu_known = true;
  s.cpu_others = others;
  s.processors = processors;
  return s;
}

TEST(LoadCheck, VerdictsFollowMemoryThenGpuThenProcessors) {
  struct Row {
    const char* name;
    LoadSample sample;
    Verdict want;
  };
  LoadSample tight_and_busy_cpu = gpu(2000, 50.0F);
  tight_and_busy_cpu.cpu_known = true;
  tight_and_busy_cpu.cpu_others = 99.0F;
  const Row rows[] = {
      {"1400 MiB free for 1024", gpu(1400, 99.0F), Verdict::BusyVram},
      {"exactly the headroom", gpu(1536), Verdict::Room},
      {"2000 MiB free, GPU 97 % busy", gpu(2000, 97.0F), Verdict::BusyGpu},
      {"2000 MiB free, GPU 94 % busy", gpu(2000, 94.0F), Verdict::Room},
      {"plenty of memory, GPU 99 % busy", gpu(2560, 99.0F), Verdict::Room},
      {"tight memory, quiet GPU, saturated processors", tight_and_busy_cpu, Verdict::BusyCpu},
      {"no GPU, others at 95 % of 8 processors", cpu(95.0F, 8), Verdict::BusyCpu},
      {"no GPU, others at 95 % of 64 processors", cpu(95.0F, 64), Verdict::Room},
      {"others at 89 %", cpu(89.0F, 2), Verdict::Room},
      {"processor count unknown", cpu(100.0F, 0), Verdict::Room},
      {"no figures at all", LoadSample{}, Verdict::Room},
  };
  // With 95 % taken, 8 processors leave 0.4 of one free and 64 leave 3.2, so the first is busy and
  // the second has room. At 89 % even 2 processors count as room, although just 0.22 of one is
  // free.
  for (const Row& r : rows) EXPECT_EQ(verdict_label(verdict(r.sample, 1024)), verdict_label(r.want)) << r.name;
}

TEST(LoadCheck, MeasuresTheProcessorsOfThisMachine) {
  // This test reads the machine; every other one of the program leaves it unread, so the
  // setting comes back when it ends.
  struct Unmeasured {
    std::string was = std::getenv("KAVREL_TEST_MACHINE_LOAD") ? std::getenv("KAVREL_TEST_MACHINE_LOAD") : "";
    Unmeasured() { ::unsetenv("KAVREL_TEST_MACHINE_LOAD"); }
    ~Unmeasured() {
      // An empty string here means the variable was unset or empty before, and it then stays
      // unset.
      if (!was.empty()) ::setenv("KAVREL_TEST_MACHINE_LOAD", was.c_str(), 1);
    }
  } reads_the_machine;
  const LoadSample s = measure(1024);
  EXPECT_GT(s.processors, 0U);
  EXPECT_TRUE(s.cpu_known);
  EXPECT_GE(s.cpu_others, 0.0F);
  EXPECT_LE(s.cpu_others, 100.0F);
  if (!s.gpu_known) {
    EXPECT_FALSE(s.gpu_util_known) << "no GPU reading without a GPU";
  }
}

// Test programs leave the machine unread, so that the tests running beside them never make a start
// forecast busy; a test of a busy start gives the reading of processors all taken instead.
TEST(LoadCheck, TestProgramsLeaveTheMachinesLoadUnreadOrGiveTheirOwnReading) {
  ASSERT_STREQ(std::getenv("KAVREL_TEST_MACHINE_LOAD"), "unmeasured");
  struct Row {
    const char* reading;
    bool cpu_known;
    Verdict want;
  };
  const Row rows[] = {
      {"unmeasured", false, Verdict::Room},
      {"busy-processors", true, Verdict::BusyCpu},
  };
  for (const Row& r : rows) {
    ::setenv("KAVREL_TEST_MACHINE_LOAD", r.reading, 1);
    const LoadSample s = measure(1024);
    EXPECT_GT(s.processors, 0U) << r.reading;
    EXPECT_EQ(s.cpu_known, r.cpu_known) << r.reading;
    EXPECT_FALSE(s.gpu_known) << r.reading << ": the machine's GPU is not read either";
    EXPECT_EQ(verdict_label(verdict(s, 1024)), verdict_label(r.want)) << r.reading;
  }
  ::setenv("KAVREL_TEST_MACHINE_LOAD", "unmeasured", 1);
}

TEST(LoadCheck, TheDelayedNoticeWakesTheTierTask) {
  std::atomic<int> woken{0};
  tier_hook::install([&] {
    ++woken;
    // The hook itself gives back the unit of tier work that the notice counted; without this the
    // count would not return to 0.
    tier_hook::add_tier_work(-1);
  });
  std::thread later(tier_hook::notify_later);
  EXPECT_TRUE(testing::eventually([&] { return woken.load() == 1; }));
  later.join();
  // Needs its own wait, since woken reaches 1 before the hook has lowered the count.
  EXPECT_TRUE(testing::eventually([] { return tier_hook::tier_work() == 0; }));
  // The hook holds a reference to the local woken, so it must be gone before the test returns.
  tier_hook::install(nullptr);
}

}  // namespace
}  // namespace kavrel::asr::cloud::load_check
