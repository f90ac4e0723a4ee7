/*
 * Checks how NpcProfile::create() takes in a flat block of floats, and the dot product on vectors
 * of many lengths. Creation first holds the data length against count times width and refuses a
 * mismatch, then scales the rows to length 1. With rows of length 1, a dot product with an
 * embedding of length 1 is their cosine similarity.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/npc/dot_product.h"
#include "engine/npc/npc_profile.h"

namespace kavrel::npc {
namespace {

TEST(NpcProfile, RefusesDataThatIsNotCountTimesDim) {
  struct Case {
    std::size_t data_len;
    std::size_t npc_count;
    std::size_t dim;
    std::string error;
  };
  // Half the range plus one, so that times 4 it wraps round to exactly 0. That equals the data
  // length of 0, so a plain length comparison would accept it and only an overflow check can
  // refuse it.
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2 + 1;
  const std::vector<Case> cases = {
      {5, 2, 3, "Embedding data length 5 doesn't match expected 6 (2x3)"},
      {7, 2, 3, "Embedding data length 7 doesn't match expected 6 (2x3)"},
      {1, 0, 192, "Embedding data length 1 doesn't match expected 0 (0x192)"},
      {0, huge, 4,
       "Failed to create embedding matrix: " + std::to_string(huge) + "x4 floats overflow the addressable size"},
  };
  for (const auto& c : cases) {
    auto profile = NpcProfile::create("game", "en", {}, std::vector<float>(c.data_len, 1.0F), c.npc_count, c.dim);
    ASSERT_FALSE(profile.has_value()) << c.error;
    EXPECT_EQ(profile.error(), c.error);
  }
}

TEST(NpcProfile, ScalesEachRowToUnitLengthAndLeavesNearZeroRowsAlone) {
  const std::vector<float> data = {3.0F, 4.0F, 0.0F,     // norm 5
                                   0.0F, 0.0F, 0.0F,     // zero row
                                   0.0F, 5e-11F, 0.0F,   // norm at most 1e-10: kept
                                   0.0F, 0.0F, -2.0F};
  // One entry goes with four rows and is accepted: npc_count() reports the rows, not the entries.
  auto profile = NpcProfile::create("skyrim", "de", {NpcEntry{"guard", {"Guard"}, 0}}, data, 4, 3);
  ASSERT_TRUE(profile.has_value()) << profile.error();
  EXPECT_EQ(profile->game_id(), "skyrim");
  EXPECT_EQ(profile->language(), "de");
  ASSERT_EQ(profile->entries().size(), 1U);
  EXPECT_EQ(profile->entries()[0].id, "guard");
  EXPECT_EQ(profile->npc_count(), 4U);
  EXPECT_EQ(profile->dim(), 3U);
  const std::vector<float> want = {0.6F, 0.8F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 5e-11F, 0.0F, 0.0F, 0.0F, -1.0F};
  ASSERT_EQ(profile->matrix().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(profile->matrix()[i], want[i]) << i;
}

// The vectorised product must equal the plain one for every length, across
// the sixteen-wide body, the four-wide steps and the single-float tail.
TEST(DotProduct, MatchesThePlainSumForEveryLengthAndOffset) {
  std::vector<float> a(80);
  std::vector<float> b(80);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = std::sin(static_cast<float>(i) * 0.7F) + 0.25F;
    b[i] = std::cos(static_cast<float>(i) * 1.3F) - 0.1F;
  }
  for (std::size_t offset = 0; offset < 3; ++offset) {  // unaligned starts
    // With offset 0 the length reaches 77 = 4 * 16 + 3 * 4 + 1, which uses the wide body, the
    // four-wide steps and the tail in one call. Length 0 must give 0.
    for (std::size_t n = 0; n + offset <= 77; ++n) {
      double want = 0.0;
      // Summed in double, so that the reference adds hardly any rounding error of its own to the
      // tolerance.
      for (std::size_t i = 0; i < n; ++i) want += static_cast<double>(a[offset + i]) * b[offset + i];
      EXPECT_NEAR(dot_product(a.data() + offset, b.data() + offset, n), want, 1e-4) << "n=" << n;
    }
  }
}

}  // namespace
}  // namespace kavrel::npc
