/*
 * Checks the gate that decides when work may return from the cloud to the local GPU, using made-up
 * time points so that no test waits. Samples pushed into a window yield a verdict: std::nullopt
 * means the gate is open, and a string gives the reason it stays shut. The window must first cover
 * a minute without gaps, after which free memory, mean load and the 90th percentile are judged. A
 * second group of tests covers the history of returns and the strict-load flag, which are shared
 * by the whole process and therefore reset around each test.
 */
#include "engine/asr/cloud/return_gate.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavrel::asr::cloud::return_gate {
namespace {

using namespace std::chrono_literals;

// Lies well after the clock's zero point, so times a little before t0 are still ordinary positive
// ones.
const Clock::time_point t0 = Clock::time_point{} + 10'000s;

// Samples every 2 s from t0 up to and including t0 + span, all with the same figures.
Window steady_window(Clock::duration span, std::optional<float> load, std::optional<std::uint64_t> vram) {
  Window w;
  // Both ends are included, so a span of 60 s gives 31 samples and one of 58 s gives 30.
  for (Clock::duration d{}; d <= span; d += 2s) push_sample(w, t0 + d, load, vram);
  return w;
}

TEST(ReturnGateWindow, OpensOnlyAfterAFullMinuteWithoutGaps) {
  Window w = steady_window(58s, 10.0F, 8'000);
  EXPECT_EQ(window_verdict(w, t0 + 58s, kRouteVramThresholdMb, false), "measuring");
  push_sample(w, t0 + 60s, 10.0F, 8'000);
  EXPECT_EQ(window_verdict(w, t0 + 60s, kRouteVramThresholdMb, false), std::nullopt);
  // The window keeps its start while samples age out of it.
  EXPECT_LE(w.samples.size(), 31U);
  EXPECT_EQ(w.start, t0);

  // A gap above 10 s starts the wait again.
  push_sample(w, t0 + 71s, 10.0F, 8'000);
  EXPECT_EQ(w.samples.size(), 1U);
  EXPECT_EQ(w.start, t0 + 71s);
  EXPECT_EQ(window_verdict(w, t0 + 71s, kRouteVramThresholdMb, false), "measuring");

  // A window whose newest sample is stale measures again even without a new sample.
  Window full = steady_window(60s, 10.0F, 8'000);
  // The newest sample is from t0 + 60s. At t0 + 70s it is exactly 10 s old and still counts; one
  // millisecond more makes it stale.
  EXPECT_EQ(window_verdict(full, t0 + 70s, kRouteVramThresholdMb, false), std::nullopt);
  EXPECT_EQ(window_verdict(full, t0 + 70s + 1ms, kRouteVramThresholdMb, false), "measuring");
  EXPECT_EQ(window_verdict(Window{}, t0, kRouteVramThresholdMb, false), "measuring");
}

TEST(ReturnGateWindow, OldSamplesFallOut) {
  Window w = steady_window(120s, 10.0F, 8'000);
  ASSERT_FALSE(w.samples.empty());
  // Of the 61 samples pushed, those from 60 s to 120 s remain. A sample exactly 60 s old is kept.
  EXPECT_EQ(w.samples.front().taken_at, t0 + 60s);
  EXPECT_EQ(w.samples.back().taken_at, t0 + 120s);
}

// Limits are exclusive for load and inclusive for memory: a mean of exactly 40 % and free memory
// of exactly 2560 MiB both leave the gate open. Unknown memory does not shut it, while unknown
// load does so in strict mode.
TEST(ReturnGateWindow, VerdictsOnMemoryAndLoad) {
  struct Row {
    const char* name;
    std::vector<std::optional<float>> loads;  // repeated over the minute
    std::optional<std::uint64_t> vram;
    bool strict;
    std::optional<std::string> want;
  };
  const std::vector<Row> rows = {
      {"free memory below the threshold", {5.0F}, 2'559, false, "vram"},
      {"free memory at the threshold", {5.0F}, 2'560, false, std::nullopt},
      {"memory unknown, quiet GPU", {5.0F}, std::nullopt, false, std::nullopt},
      {"mean above 40 %", {41.0F}, 8'000, false, "gpu_busy"},
      {"mean exactly 40 %", {40.0F}, 8'000, false, std::nullopt},
      // Eight of ten at 20 %, two at 70 %: a quiet mean, a busy 90th percentile.
      {"90th percentile above 60 %", {20.0F, 20.0F, 20.0F, 20.0F, 20.0F, 20.0F, 20.0F, 20.0F, 70.0F, 70.0F}, 8'000,
       false, "gpu_busy"},
      {"no load figures, strict", {std::nullopt}, 8'000, true, "load_unknown"},
      {"no load figures, lenient", {std::nullopt}, 8'000, false, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Window w;
    std::size_t i = 0;
    // The loads repeat over 31 samples, so the row of ten gives 25 values of 20 and 6 of 70. The
    // mean is 920 / 31, about 29.7, and the percentile index is round(30 * 0.9) = 27, which falls
    // among the 70s.
    for (Clock::duration d{}; d <= 60s; d += 2s, ++i) push_sample(w, t0 + d, r.loads[i % r.loads.size()], r.vram);
    EXPECT_EQ(window_verdict(w, t0 + 60s, kRouteVramThresholdMb, r.strict), r.want);
  }
}

TEST(ReturnGateWindow, LoadSummaryNeedsHalfTheSamplesAndRoundsThePercentileIndex) {
  // 20 samples, 9 with a load: no summary.
  Window sparse;
  for (int i = 0; i < 20; ++i)
    push_sample(sparse, t0 + std::chrono::seconds(2 * i), i < 9 ? std::optional<float>(90.0F) : std::nullopt, 8'000);
  EXPECT_EQ(load_summary(sparse), std::nullopt);
  Window w = sparse;
  // Eleven more samples without a load fill the minute, leaving 9 known loads out of 31. The known
  // ones are all 90 %, yet the lenient verdict opens, because too few figures count as no figures.
  for (Clock::duration d = 40s; d <= 60s; d += 2s) push_sample(w, t0 + d, std::nullopt, 8'000);
  EXPECT_EQ(window_verdict(w, t0 + 60s, kRouteVramThresholdMb, true), "load_unknown");
  EXPECT_EQ(window_verdict(w, t0 + 60s, kRouteVramThresholdMb, false), std::nullopt);

  // Ten values 10..100: index round(9 * 0.9) = round(8.1) = 8, the value 90.
  Window ten;
  // Pushed from 100 down to 10, so the percentile comes out right only if the values are sorted
  // first.
  for (int i = 0; i < 10; ++i) push_sample(ten, t0 + std::chrono::seconds(2 * i), 10.0F * static_cast<float>(10 - i), 8'000);
  auto summary = load_summary(ten);
  ASSERT_TRUE(summary);
  EXPECT_FLOAT_EQ(summary->mean, 55.0F);
  EXPECT_FLOAT_EQ(summary->p90, 90.0F);
  // Six values: index round(5 * 0.9) = round(4.5) = 5 (halves away from zero), the largest.
  Window six;
  for (int i = 0; i < 6; ++i) push_sample(six, t0 + std::chrono::seconds(2 * i), static_cast<float>(i + 1), 8'000);
  summary = load_summary(six);
  ASSERT_TRUE(summary);
  EXPECT_FLOAT_EQ(summary->p90, 6.0F);
}

TEST(ReturnGateWindow, PercentileAtSixtyAndMeanAtFortyStayOpen) {
  // Values 20 (x8), 60, 60 -> sorted index 8 is 60.0 and the mean is 28.
  const std::vector<float> at_limit = {20, 20, 20, 20, 20, 20, 20, 20, 60, 60};
  const std::vector<float> above = {20, 20, 20, 20, 20, 20, 20, 20, 60.1F, 60.1F};
  for (const auto& [values, want] : {std::pair{at_limit, std::optional<std::string>()},
                                     std::pair{above, std::optional<std::string>("gpu_busy")}}) {
    Window w;
    std::size_t i = 0;
    // Over the full 31 samples the index is 27 and the six highest values sit at 25 to 30, so the
    // percentile is 60 or 60.1. The mean stays near 28, which leaves the percentile alone to
    // decide.
    for (Clock::duration d{}; d <= 60s; d += 2s, ++i) push_sample(w, t0 + d, values[i % values.size()], 8'000);
    EXPECT_EQ(window_verdict(w, t0 + 60s, kRouteVramThresholdMb, false), want);
  }
}

class ReturnHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_history(); }
  void TearDown() override { reset_history(); }
};

TEST_F(ReturnHistoryTest, RecentReturnsCountOnlyWithinTenMinutes) {
  note_cloud_only_entry(false, t0);
  EXPECT_EQ(return_history().recent_returns, 0U);  // no return recorded

  note_return(t0);
  // One recorded return is enough for every later entry within ten minutes to raise the count,
  // which stops at 5.
  for (std::uint32_t want : {1U, 2U, 3U, 4U, 5U, 5U}) {
    note_cloud_only_entry(false, t0 + 300s);
    EXPECT_EQ(return_history().recent_returns, want);
  }
  note_cloud_only_entry(false, t0 - 5s);  // the clock reads earlier than the return
  // A negative distance to the return does not reset the count.
  EXPECT_EQ(return_history().recent_returns, 5U);
  // 700 s is past the ten minutes, so the count drops to 0 instead of staying at its cap.
  note_cloud_only_entry(false, t0 + 700s);
  EXPECT_EQ(return_history().recent_returns, 0U);
}

TEST_F(ReturnHistoryTest, StrictLoadFollowsTheEntryAndSessionStartClearsIt) {
  note_cloud_only_entry(true, t0);
  EXPECT_TRUE(strict_load());
  clear_strict_load();
  EXPECT_FALSE(strict_load());
  note_cloud_only_entry(true, t0);
  // The latest entry replaces the flag; an earlier strict entry does not stick.
  note_cloud_only_entry(false, t0);
  EXPECT_FALSE(strict_load());
}

}  // namespace
}  // namespace kavrel::asr::cloud::return_gate
