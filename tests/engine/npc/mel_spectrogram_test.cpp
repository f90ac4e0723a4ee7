#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "engine/npc/mel_spectrogram.h"
#include "tests/engine/npc/npc_audio.h"

namespace kavrel::npc {
namespace {

// The non-zero weights of filter `mel`, by bin.
std::vector<std::pair<std::size_t, float>> weights_of(const MelSpectrogram& m, std::size_t mel) {
  std::vector<std::pair<std::size_t, float>> out;
  for (std::size_t k = 0; k < MelSpectrogram::kBins; ++k) {
    if (m.weight(k, mel) > 0.0F) out.emplace_back(k, m.weight(k, mel));
  }
  return out;
}

TEST(MelSpectrogram, FilterBankAndWindow) {
  const MelSpectrogram m;
  ASSERT_EQ(m.filter_bank().size(), 201U * 80U);
  struct Case {
    std::size_t mel;
    std::vector<std::pair<std::size_t, float>> want;
  };
  const Case cases[] = {
      {0, {{1, 0.1917F}}},
      {1, {{1, 0.7836F}}},
      {40, {{44, 0.3946F}, {45, 0.9156F}, {46, 0.5634F}, {47, 0.0425F}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mel);
    const auto got = weights_of(m, c.mel);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.want[i].first);
      EXPECT_NEAR(got[i].second, c.want[i].second, 1e-3F);
    }
  }
  const auto last = weights_of(m, 79);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.front().first, 187U);
  EXPECT_EQ(last.back().first, 199U);
  const auto top = std::ranges::max_element(last, {}, &std::pair<std::size_t, float>::second);
  EXPECT_EQ(top->first, 193U);
  EXPECT_NEAR(top->second, 0.9477F, 1e-3F);
  for (std::size_t i = 0; i < 80; ++i) {
    EXPECT_EQ(m.weight(200, i), 0.0F) << i;
    EXPECT_FALSE(weights_of(m, i).empty()) << i;
  }

  ASSERT_EQ(m.window().size(), 400U);
  EXPECT_NEAR(m.window()[0], 0.08F, 1e-6F);
  EXPECT_NEAR(m.window()[200], 1.0F, 1e-6F);
  EXPECT_NEAR(m.window()[100], m.window()[300], 1e-6F);  // periodic: symmetric about 200
}

TEST(MelSpectrogram, ShapeRangeAndMeanRemoval) {
  const MelSpectrogram m;
  for (const std::size_t n : {3200U, 24000U, 480000U}) {
    EXPECT_EQ(MelSpectrogram::frames_for(n), n / 160 + 1);
  }
  EXPECT_EQ(MelSpectrogram::frames_for(3200), 21U);
  EXPECT_EQ(MelSpectrogram::frames_for(24000), 151U);
  EXPECT_EQ(MelSpectrogram::frames_for(480000), 3001U);

  // Silence: -100 dB everywhere, nothing left once the mean is removed.
  const auto silent = m.compute(std::vector<float>(3200, 0.0F));
  ASSERT_EQ(silent.size(), 80U * 21U);
  EXPECT_TRUE(std::ranges::all_of(silent, [](float v) { return v == 0.0F; }));

  // A loud tone for half the segment, silence for the rest: the silent frames
  // sit 80 dB below the loudest value (before the mean is removed), and every
  // bin's values sum to zero.
  std::vector<float> half = test::sine(12000, 1000.0, 0.9F);
  half.resize(24000, 0.0F);
  const auto out = m.compute(half);
  const std::size_t t_count = 151;
  ASSERT_EQ(out.size(), 80U * t_count);
  float spread = 0.0F;
  for (std::size_t i = 0; i < 80; ++i) {
    const auto row = std::span<const float>(out).subspan(i * t_count, t_count);
    const double sum = std::accumulate(row.begin(), row.end(), 0.0);
    EXPECT_NEAR(sum, 0.0, 1e-2) << i;
    const auto [lo, hi] = std::ranges::minmax(row);
    spread = std::max(spread, hi - lo);
    EXPECT_LE(hi - lo, 80.0F + 1e-3F) << i;
  }
  EXPECT_NEAR(spread, 80.0F, 1e-3F);  // the tone's own bin spans the whole range
  // Bin-major layout: the last frame (silence) of the 1 kHz bin lies below its first frames (tone).
  const std::size_t bin_1k = 27;  // mel filter near 1 kHz
  EXPECT_LT(out[bin_1k * t_count + t_count - 1], out[bin_1k * t_count + 10]);
}

}  // namespace
}  // namespace kavrel::npc
