// The energy filter: fixed and adaptive thresholds, the clamped noise floor, reset.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/asr/vad/energy_filter.h"

namespace kavrel::asr {
namespace {

// A chunk of 320 samples whose RMS level is `level` (a constant signal).
std::vector<float> at_level(float level) { return std::vector<float>(320, level); }

// A constant alternating signal shows that squaring drops the sign. The mixed pair gives (9 + 16)
// / 2 = 12.5 before the root. An empty chunk must yield 0, not the NaN of a division by zero
// samples.
TEST(EnergyFilter, RmsLevel) {
  EXPECT_FLOAT_EQ(rms_level({}), 0.0F);
  const std::vector<float> square{0.5F, -0.5F, 0.5F, -0.5F};
  EXPECT_FLOAT_EQ(rms_level(square), 0.5F);
  const std::vector<float> mixed{3.0F, 4.0F};
  EXPECT_FLOAT_EQ(rms_level(mixed), std::sqrt(12.5F));
}

TEST(EnergyFilter, SingleChunkDecisions) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    EnergyFilterSettings settings;
    std::vector<float> chunk;
    bool speech;
    float threshold;
  };
  const EnergyFilterSettings fixed{.window = 20, .base_threshold = 0.02F, .multiplier = 2.0F, .adaptive = false};
  const EnergyFilterSettings adaptive{.window = 20, .base_threshold = 0.015F, .multiplier = 2.0F, .adaptive = true};
  // First adaptive threshold with a quiet first chunk (0.001):
  // max(0.9 * 0.015 * 2 + 0.1 * 0.001 * 2, 0.015) = 0.0272.
  const float first = 0.9F * 0.015F * 2.0F + 0.1F * 0.001F * 2.0F;
  // The comparison is inclusive, so 0.02 against 0.02 is speech. An empty chunk has level 0 and
  // passes only when the threshold is 0 too. A NaN level compares false with every number, so even
  // threshold 0 rejects it.
  const std::vector<Case> cases{
      {"fixed: level equal to the threshold", fixed, at_level(0.02F), true, 0.02F},
      {"fixed: just below", fixed, at_level(0.0199F), false, 0.02F},
      {"fixed: empty chunk", fixed, {}, false, 0.02F},
      {"fixed threshold 0: empty chunk is speech", {.base_threshold = 0.0F, .adaptive = false}, {}, true, 0.0F},
      {"NaN level is never speech", {.base_threshold = 0.0F, .adaptive = false}, at_level(nan), false, 0.0F},
      {"infinite samples are speech", fixed, at_level(std::numeric_limits<float>::infinity()), true, 0.02F},
      {"adaptive: quiet first chunk", adaptive, at_level(0.001F), false, first},
      {"adaptive: window 0 keeps the base", {.window = 0, .base_threshold = 0.015F, .adaptive = true},
       at_level(0.015F), true, 0.015F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new filter per case keeps the noise floor of one case out of the next, and makes the call
    // count exactly 1.
    EnergyFilter filter{c.settings};
    EXPECT_EQ(filter.is_speech(c.chunk), c.speech);
    EXPECT_NEAR(filter.last_threshold(), c.threshold, 1e-7F);
    EXPECT_EQ(filter.calls(), 1U);
  }
}

TEST(EnergyFilter, FloorFollowsTheQuietestLevelSlowly) {
  EnergyFilter filter{{.window = 5, .base_threshold = 0.015F, .multiplier = 2.0F, .adaptive = true}};
  // A loud noise bed: the floor climbs 10 % of the way per chunk towards 0.05.
  float floor = 0.015F;
  // The expected floor is tracked by the same recurrence: it starts at the base threshold and goes
  // 0.015, 0.0185, 0.02165 and so on.
  for (int i = 0; i < 5; ++i) {
    filter.is_speech(at_level(0.05F));
    floor += (0.05F - floor) * 0.1F;
    EXPECT_NEAR(filter.noise_floor(), floor, 1e-6F);
  }
  // A sudden loud chunk does not raise it faster: the quietest level in the window is still 0.05.
  EXPECT_TRUE(filter.is_speech(at_level(0.9F)));
  // The window of 5 now holds four levels of 0.05 and one of 0.9, so the step still aims at 0.05.
  floor += (0.05F - floor) * 0.1F;
  EXPECT_NEAR(filter.noise_floor(), floor, 1e-6F);

  // A long silence sinks it to the lower clamp; the threshold stays at the base.
  for (int i = 0; i < 400; ++i) filter.is_speech(at_level(0.0F));
  // Each silent chunk leaves nine tenths of the floor, and after 400 of them the unclamped value
  // would be practically zero.
  EXPECT_FLOAT_EQ(filter.noise_floor(), EnergyFilter::kFloorMin);
  // Twice the clamped floor lies below the base threshold, which is therefore the lower bound of
  // the result.
  EXPECT_FLOAT_EQ(filter.last_threshold(), 0.015F);
}

// The floor would climb towards 0.8 and the threshold towards 2.4. Unclamped steps give 0.098 and
// then about 0.168, so the limit of 0.1 is met by the second chunk, and 0.1 * 3 caps the threshold
// at 0.3.
TEST(EnergyFilter, UpperClampBoundsTheThreshold) {
  EnergyFilter filter{{.window = 3, .base_threshold = 0.02F, .multiplier = 3.0F, .adaptive = true}};
  for (int i = 0; i < 200; ++i) filter.is_speech(at_level(0.8F));
  EXPECT_FLOAT_EQ(filter.noise_floor(), 0.1F);
  EXPECT_NEAR(filter.last_threshold(), 0.3F, 1e-6F);
  // These two calls feed the window as well, but its quietest level stays at 0.29 or more, above
  // the clamp, so the threshold is 0.3 for both.
  EXPECT_FALSE(filter.is_speech(at_level(0.29F)));
  EXPECT_TRUE(filter.is_speech(at_level(0.31F)));
}

TEST(EnergyFilter, NaNLevelsAreLeftOutOfTheFloor) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EnergyFilter filter{{.window = 4, .base_threshold = 0.01F, .multiplier = 2.0F, .adaptive = true}};
  filter.is_speech(at_level(0.05F));
  const float before = filter.noise_floor();
  EXPECT_FALSE(filter.is_speech(at_level(nan)));
  // The NaN chunk still moves the floor one step, towards the 0.05 heard before it: 0.014 becomes
  // 0.0176.
  EXPECT_NEAR(filter.noise_floor(), before + (0.05F - before) * 0.1F, 1e-7F);
  // A NaN threshold would make each later comparison false and silence the filter for good.
  EXPECT_FALSE(std::isnan(filter.last_threshold()));
}

TEST(EnergyFilter, ResetBehavesLikeANewFilter) {
  const EnergyFilterSettings settings{.window = 4, .base_threshold = 0.015F, .multiplier = 2.0F, .adaptive = true};
  EnergyFilter used{settings};
  // Ten chunks lift the floor from 0.015 to about 0.051, so the reset has something to undo.
  for (int i = 0; i < 10; ++i) used.is_speech(at_level(0.07F));
  used.reset();
  EXPECT_EQ(used.calls(), 0U);
  EXPECT_FLOAT_EQ(used.noise_floor(), 0.015F);
  EnergyFilter fresh{settings};
  for (const float level : {0.001F, 0.2F, 0.02F, 0.0F, 0.03F, 0.5F}) {
    // Both filters take each level exactly once, which keeps them in step for the floor comparison
    // below.
    EXPECT_EQ(used.is_speech(at_level(level)), fresh.is_speech(at_level(level))) << level;
    EXPECT_FLOAT_EQ(used.noise_floor(), fresh.noise_floor()) << level;
  }
}

}  // namespace
}  // namespace kavrel::asr
