/*
 * Checks the meter that tells whether a captured signal holds speech. Samples of any accepted
 * format go through input_callback, which scales them to a full scale of 1.0, keeps the highest
 * magnitude and counts the windows loud enough to be active. The probe carries a part-filled
 * window from one block to the next, while the results sit in shared stats that the tests read
 * back.
 */
#include "engine/audio/playback/level_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

namespace lp = kavrel::audio::level_probe;
namespace pa = kavrel::platform::audio;

// Starts with an empty window and new stats, so the counts of one test never reach another.
lp::LevelProbe probe_of(std::uint32_t window) { return {std::make_shared<lp::LevelProbeStats>(), window, 0, 0}; }

TEST(LevelProbe, SpeechLevelThresholdOverTwoWindows) {
  struct Case {
    std::int16_t level;
    std::uint32_t active;
  };
  // The threshold lies between the two levels: 328 / 32768 is about 0.01001 and counts, 327 /
  // 32768 is about 0.00998 and does not. A level of -328 counts like 328, so the sign plays no
  // part.
  for (const Case c : {Case{328, 2}, Case{327, 0}, Case{-328, 2}}) {
    auto probe = probe_of(lp::window_samples(1, 16000));
    ASSERT_EQ(probe.window, 320u);
    // 640 samples fill two windows of 320, so a loud block gives exactly two active windows.
    const std::vector<std::int16_t> block(640, c.level);
    lp::input_callback(probe, std::span<const std::int16_t>(block));
    EXPECT_EQ(probe.stats->active_windows.load(), c.active) << c.level;
    EXPECT_FLOAT_EQ(probe.stats->peak_value(), std::fabs(c.level / 32768.0F));
  }
}

// A window completed by the end of one block and the start of the next counts once.
TEST(LevelProbe, WindowsCarryOverBetweenBlocks) {
  auto probe = probe_of(100);
  // 150 samples complete one window of 100 and leave 50 in the next. The 50 that follow complete
  // that one, and the count returns to zero.
  const std::vector<float> loud(150, 0.5F);
  lp::input_callback(probe, std::span<const float>(loud));
  EXPECT_EQ(probe.stats->active_windows.load(), 1u);
  EXPECT_EQ(probe.count, 50u);
  lp::input_callback(probe, std::span<const float>(loud.data(), 50));
  EXPECT_EQ(probe.stats->active_windows.load(), 2u);
  EXPECT_EQ(probe.count, 0u);
}

TEST(LevelProbe, SilenceChangesNothing) {
  auto probe = probe_of(10);
  const std::vector<float> loud(5, 0.3F);
  lp::input_callback(probe, std::span<const float>(loud));
  // 5 loud and 95 silent samples make ten full windows, so no part-filled window is left to blur
  // the next check.
  const std::vector<float> silence(95, 0.0F);
  lp::input_callback(probe, std::span<const float>(silence));
  // The first window held the loud samples; the nine after it are silent.
  EXPECT_EQ(probe.stats->active_windows.load(), 1u);
  const float peak = probe.stats->peak_value();
  lp::input_callback(probe, std::span<const float>(silence));
  EXPECT_EQ(probe.stats->active_windows.load(), 1u);
  EXPECT_EQ(probe.stats->peak_value(), peak);
}

// Unsigned samples are centred on 32768, so 0 is the full negative swing and 49152 lies halfway
// up, at 0.5. For 32 bits, 2^30 out of 2^31 is also 0.5.
TEST(LevelProbe, FormatsConvertToTheSameScale) {
  auto check = [](auto sample, float magnitude, const char* name) {
    auto probe = probe_of(1);
    std::vector<decltype(sample)> block{sample};
    lp::input_callback(probe, std::span<const decltype(sample)>(block));
    EXPECT_FLOAT_EQ(probe.stats->peak_value(), magnitude) << name;
  };
  check(-0.25F, 0.25F, "f32");
  check(std::int16_t{-32768}, 1.0F, "i16");
  check(std::uint16_t{0}, 1.0F, "u16 lowest");
  check(std::uint16_t{32768 + 16384}, 0.5F, "u16");
  check(std::int32_t{1 << 30}, 0.5F, "i32");
}

// The window of 1000 is never filled here, so the peak must follow each sample and not wait for a
// window to complete. A NaN has to be passed over, or it would spoil later comparisons.
TEST(LevelProbe, PeakOnlyRisesAndIgnoresNaN) {
  auto probe = probe_of(1000);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> first{0.1F, nan, -0.7F};
  lp::input_callback(probe, std::span<const float>(first));
  EXPECT_FLOAT_EQ(probe.stats->peak_value(), 0.7F);
  const std::vector<float> second{nan, 0.2F};
  lp::input_callback(probe, std::span<const float>(second));
  EXPECT_FLOAT_EQ(probe.stats->peak_value(), 0.7F);
}

TEST(LevelProbe, DeviceBlocksDispatchByFormatAndSkipOthers) {
  auto probe = probe_of(2);
  // Two frames of two channels are four samples, so they fill two windows of two: the first loud,
  // the second silent.
  const std::vector<std::int16_t> samples{16384, 16384, 0, 0};
  lp::input_callback(probe, pa::InputBlock{samples.data(), 2, 2, pa::SampleFormat::I16, 0});
  EXPECT_EQ(probe.stats->active_windows.load(), 1u);  // one loud frame, one silent
  EXPECT_FLOAT_EQ(probe.stats->peak_value(), 0.5F);
  const std::uint8_t packed[6] = {0xFF, 0xFF, 0x7F, 0, 0, 0};
  // Two more samples would fill another window if they were read. The unchanged count shows that a
  // block in a format accepts() refuses is skipped whole.
  lp::input_callback(probe, pa::InputBlock{packed, 2, 1, pa::SampleFormat::I24, 0});
  EXPECT_EQ(probe.stats->active_windows.load(), 1u);
  EXPECT_FALSE(lp::accepts(pa::SampleFormat::I24));
  EXPECT_TRUE(lp::accepts(pa::SampleFormat::U16));
}

}  // namespace
