// The foreground window memory: bounded, one sighting per application, and the latest recent
// sighting over an area.

#include "engine/ocr/frame/foreground.h"

#include <gtest/gtest.h>

namespace kavrel::ocr {
namespace {

using namespace std::chrono_literals;
using records::ScreenRect;
// Far enough past the clock's zero that a sighting 601 s old still has a positive time.
const auto t0 = std::chrono::steady_clock::time_point{} + 10000s;

// Seventeen names go in, so app0 is dropped and app1 to app16 remain. Recording app5 again takes
// it out of index 4 and appends it with its new rectangle, which moves app6 to index 4 and drops
// nobody.
TEST(ForegroundMemory, KeepsTheSixteenSeenLastAndMovesARepeatedNameToTheEnd) {
  ForegroundMemory memory;
  for (int i = 0; i < 17; ++i) memory.record("app" + std::to_string(i), {0, 0, 100, 100}, t0 + std::chrono::seconds(i));
  ASSERT_EQ(memory.sightings().size(), 16u);
  EXPECT_EQ(memory.sightings().front().name, "app1");

  memory.record("app5", {10, 10, 50, 50}, t0 + 100s);
  ASSERT_EQ(memory.sightings().size(), 16u);
  EXPECT_EQ(memory.sightings().back().name, "app5");
  EXPECT_EQ(memory.sightings().back().rect, (ScreenRect{10, 10, 50, 50}));
  EXPECT_EQ(std::ranges::count_if(memory.sightings(), [](const auto& s) { return s.name == "app5"; }), 1);
  EXPECT_EQ(memory.sightings()[4].name, "app6");  // the others keep their order
}

TEST(ForegroundMemory, RecentOverlappingByAgeAndArea) {
  struct Case {
    const char* what;
    ScreenRect window;
    std::chrono::seconds age;
    ScreenRect area;
    bool found;
  };
  // The age limit is inclusive, while the right and bottom edges are exclusive: a window 100 wide
  // covers pixels 0 to 99, so an area starting at 100 only touches it. In the last case the right
  // edge is at 3,999,995,000, beyond a signed 32-bit integer.
  const Case cases[] = {
      {"exactly 600 s old", {0, 0, 100, 100}, 600s, {50, 50, 10, 10}, true},
      {"601 s old", {0, 0, 100, 100}, 601s, {50, 50, 10, 10}, false},
      {"seen after now counts as age 0", {0, 0, 100, 100}, -5s, {50, 50, 10, 10}, true},
      {"touching at the right edge", {0, 0, 100, 100}, 1s, {100, 0, 10, 10}, false},
      {"touching at the bottom edge", {0, 0, 100, 100}, 1s, {0, 100, 10, 10}, false},
      {"one pixel in", {0, 0, 100, 100}, 1s, {99, 99, 10, 10}, true},
      {"zero-width window", {0, 0, 0, 100}, 1s, {0, 0, 10, 10}, false},
      {"negative coordinates", {-300, -200, 100, 100}, 1s, {-250, -150, 1, 1}, true},
      {"whole desktop plane", {-5000, 300, 4000000000U, 1080}, 1s, ForegroundMemory::kWholeDesktop, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForegroundMemory memory;
    // A negative age puts the sighting after now: -5 s records it at t0 + 5 s.
    memory.record("game", c.window, t0 - c.age);
    auto got = memory.recent_overlapping(c.area, t0, 600s);
    ASSERT_EQ(got.has_value(), c.found);
    if (got) {
      EXPECT_EQ(got->first, "game");
      EXPECT_EQ(got->second, c.window);
    }
  }
}

// The sightings are not recorded in time order, so the last entry wins only on a tie. The newest
// one lies outside the area, "a" and "b" share the next time and the later recorded "b" is taken,
// and "oldest-last" shows that being recorded last is not enough.
TEST(ForegroundMemory, TheLatestEligibleSightingWinsAndTheLaterOneOnEqualTimes) {
  ForegroundMemory memory;
  memory.record("newest-elsewhere", {5000, 0, 100, 100}, t0);
  memory.record("older", {0, 0, 100, 100}, t0 - 30s);
  memory.record("a", {0, 0, 100, 100}, t0 - 10s);
  memory.record("b", {0, 0, 100, 100}, t0 - 10s);
  memory.record("oldest-last", {0, 0, 100, 100}, t0 - 60s);
  auto got = memory.recent_overlapping({10, 10, 10, 10}, t0, 600s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "b");
  EXPECT_FALSE(ForegroundMemory{}.recent_overlapping({0, 0, 10, 10}, t0, 600s));
}

}  // namespace
}  // namespace kavrel::ocr
