/*
 * Checks that the core count follows the calling thread's affinity mask: a helper thread narrows
 * its own mask to one processor and counts there, while the main thread's count must stay the
 * same.
 */
#include "core/runtime/cores.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace {

// A thread confined to one processor counts one, however many the machine has.
TEST(AvailableCores, CountsTheProcessorsTheThreadMayRunOn) {
  const unsigned all = kavrel::runtime::available_cores();
  ASSERT_GE(all, 1U);
  EXPECT_LE(all, std::thread::hardware_concurrency());

  unsigned confined = 0;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
    // Processor 0 may be outside the mask, so take the first allowed one.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(set), &set), 0);
    confined = kavrel::runtime::available_cores();
  }).join();
  EXPECT_EQ(confined, 1U);
  EXPECT_EQ(kavrel::runtime::available_cores(), all) << "the other thread's mask is its own";
}

}  // namespace
