// The slow-read watch: one notice per run once reads over a large area stay slow.

#include "engine/ocr/chat/slow_read.h"

#include <gtest/gtest.h>

namespace kavrel::ocr {
namespace {

// Feeds the times; the 1-based number of the read that gave a notice (0 for none) and the notice.
std::pair<int, std::optional<SlowReadNotice>> first_notice(SlowReadDetector& d, const std::vector<std::uint64_t>& ms) {
  for (std::size_t i = 0; i < ms.size(); ++i)
    if (auto n = d.observe(ms[i])) return {static_cast<int>(i + 1), n};
  return {0, std::nullopt};
}

TEST(SlowRead, NoticeAfterFiveSlowReadsPastTheFirstTwo) {
  using Ms = std::vector<std::uint64_t>;
  const struct {
    const char* name;
    double share;
    Ms ms;
    int at;
    std::uint64_t median;
  } cases[] = {
      {"slow reads of a large area", 0.3, Ms(10, 2500), 7, 2500},
      {"a small area never", 0.2, Ms(10, 2500), 0, 0},
      {"a quarter counts", 0.25, Ms(7, 2000), 7, 2000},
      {"the first two reads are ignored", 0.5, Ms{100, 100, 3000, 3000, 3000, 3000, 3000}, 7, 3000},
      {"median of the last five", 0.5, Ms{0, 0, 100, 100, 3000, 3000, 3000}, 7, 3000},
      {"fast median", 0.5, Ms{0, 0, 3000, 3000, 100, 100, 100}, 0, 0},
      {"later slow reads still fire", 0.5, Ms{0, 0, 3000, 3000, 100, 100, 100, 3000, 3000, 3000}, 10, 3000},
      {"just under", 0.5, Ms{0, 0, 1999, 5000, 1999, 5000, 1999}, 0, 0},
  };
  for (const auto& c : cases) {
    SlowReadDetector d(c.share);
    const auto [at, notice] = first_notice(d, c.ms);
    EXPECT_EQ(at, c.at) << c.name;
    if (at > 0) {
      ASSERT_TRUE(notice);
      EXPECT_EQ(*notice, (SlowReadNotice{c.share, c.median})) << c.name;
    }
  }
}

TEST(SlowRead, OnceOnly) {
  SlowReadDetector d(1.0);
  for (int i = 0; i < 7; ++i) d.observe(5000);
  EXPECT_TRUE(d.fired());
  const int reads = d.reads();
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(d.observe(5000));
  EXPECT_EQ(d.reads(), reads);
}

}  // namespace
}  // namespace kavrel::ocr
