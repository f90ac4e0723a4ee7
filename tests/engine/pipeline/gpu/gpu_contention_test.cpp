// The contention detector on a fake clock: warm-up, episode entry and exit,
// gap reset, the verdict's age and count rules, GPU sampling, the idle GPU
// and the 30-minute spacing of warnings.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "engine/pipeline/gpu/gpu_contention.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::pipeline::gpu {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSlow = 1000;
constexpr std::uint64_t kFast = 100;
constexpr std::string_view kIdleLine = "[GPU-CONTENTION] recognizer stays slow but the GPU was mostly idle";

// Feeds samples at a fixed spacing on its own clock.
struct Feed {
  GpuContention detector{std::nullopt};
  Instant now{1'000'000};
  Instant step{1s};
  std::optional<GpuContentionVerdict> last;

  explicit Feed(std::optional<Instant> last_warning = std::nullopt, Instant spacing = 1s)
      : detector(last_warning), step(spacing) {}

  std::optional<GpuContentionVerdict> one(std::uint64_t decode_ms) {
    now += step;
    last = detector.observe(decode_ms, now);
    return last;
  }
  void many(std::uint64_t decode_ms, int n) {
    for (int i = 0; i < n; ++i) one(decode_ms);
  }
  // The eight samples that only count.
  void warm_up() { many(kFast, 8); }
};

TEST(GpuContention, TheFirstEightSamplesOnlyCount) {
  Feed f;
  f.one(0);
  EXPECT_EQ(f.detector.window_size(), 0U) << "no decode time: not a sample";
  f.many(kSlow, 8);
  EXPECT_EQ(f.detector.window_size(), 0U);
  EXPECT_FALSE(f.detector.episode());
  f.one(kSlow);
  EXPECT_EQ(f.detector.window_size(), 1U) << "the ninth is the first one kept";
}

TEST(GpuContention, AnEpisodeStartsWhenSlowDecodesDominateSixSamples) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> samples;
    bool episode;
    std::uint32_t slow_count;
  };
  const std::vector<Case> cases = {
      {"five samples are too few", {kSlow, kSlow, kSlow, kSlow, kSlow}, false, 0},
      {"four of six (0.67)", {kFast, kSlow, kSlow, kFast, kSlow, kSlow}, false, 0},
      {"five of six (0.83)", {kFast, kSlow, kSlow, kSlow, kSlow, kSlow}, true, 5},
      {"900 ms counts as slow", {900, 900, 900, 900, 900, 899}, true, 5},
      {"899 ms does not", {899, 899, 900, 900, 900, 900}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f(std::nullopt, 11s);  // 11 s apart: the window keeps exactly six
    f.warm_up();
    for (std::uint64_t d : c.samples) f.one(d);
    ASSERT_EQ(f.detector.episode().has_value(), c.episode);
    if (c.episode) {
      EXPECT_EQ(f.detector.episode()->slow_count, c.slow_count);
    }
  }
}

TEST(GpuContention, AnEpisodeLastsAtHalfAndEndsUnderTwoFifths) {
  Feed f(std::nullopt, 11s);
  f.warm_up();
  f.many(kSlow, 6);
  ASSERT_TRUE(f.detector.episode());
  f.many(kFast, 3);  // share 0.5
  EXPECT_TRUE(f.detector.episode());
  f.one(kFast);  // share 0.33
  EXPECT_FALSE(f.detector.episode());
}

TEST(GpuContention, APauseOfMoreThanTwoMinutesStartsAfresh) {
  for (const auto& [pause, reset] : std::vector<std::pair<Instant, bool>>{{120s, false}, {121s, true}}) {
    SCOPED_TRACE(pause.count());
    Feed f;
    f.warm_up();
    f.many(kSlow, 6);
    ASSERT_TRUE(f.detector.episode());
    f.now += pause - f.step;
    f.one(kSlow);
    EXPECT_EQ(f.detector.episode().has_value(), !reset);
    EXPECT_EQ(f.detector.window_size(), reset ? 1U : 6U) << "without a reset, the last six stay";
  }
}

TEST(GpuContention, TheVerdictComesAfterThirtySecondsAndFifteenSlowDecodes) {
  Feed f;
  f.warm_up();
  f.many(kSlow, 6);
  ASSERT_TRUE(f.detector.episode());
  const Instant started = f.detector.episode()->started_at;
  while (f.now + f.step - started < 29s) EXPECT_FALSE(f.one(kSlow));
  EXPECT_FALSE(f.one(kSlow)) << "29 s old";
  EXPECT_GE(f.detector.episode()->slow_count, 15U);
  const auto verdict = f.one(kSlow);
  ASSERT_TRUE(verdict) << "30 s old";
  // No GPU sample was taken: only the decode figure.
  EXPECT_EQ(*verdict, (GpuContentionVerdict{std::nullopt, std::nullopt, std::nullopt, 1000}));
}

TEST(GpuContention, FewSlowDecodesGiveNoVerdictHoweverOld) {
  // Slow decodes 11 s apart: the episode is old enough long before it has fifteen.
  Feed f(std::nullopt, 11s);
  f.warm_up();
  f.many(kSlow, 6);
  ASSERT_TRUE(f.detector.episode());
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(f.one(kSlow)) << i;
  EXPECT_EQ(f.detector.episode()->slow_count, 14U);
  EXPECT_TRUE(f.one(kSlow)) << "the fifteenth";
}

TEST(GpuContention, TheMedianOfTheWindowIsTheDecodeFigure) {
  Feed f(std::nullopt, 11s);
  f.warm_up();
  f.many(kSlow, 15);
  ASSERT_TRUE(f.last);
  for (std::uint64_t d : {100, 900, 950, 1000, 1200, 1300}) f.one(d);
  ASSERT_TRUE(f.last);
  EXPECT_EQ(f.last->decode_median_ms, 1000U);
}

// Utilisation readings in turn, and fixed memory figures.
struct ScriptedGpu {
  std::vector<float> utilization;
  std::optional<VideoMemory> memory;
  std::size_t next = 0;
  int calls = 0;
  GpuReadings readings() {
    return {[this] {
              ++calls;
              return memory;
            },
            [this]() -> std::optional<float> {
              if (next >= utilization.size()) return std::nullopt;
              return utilization[next++];
            }};
  }
};

TEST(GpuContention, AMostlyIdleGpuIsNotTheGame) {
  struct Case {
    std::string name;
    std::vector<float> utilization;
    bool verdict;
    std::optional<std::uint32_t> percent;
  };
  const std::vector<Case> cases = {
      {"one busy of four: idle", {10.0F, 20.0F, 75.0F, 5.0F}, false, std::nullopt},
      {"two busy of four", {10.0F, 60.0F, 87.5F, 5.0F}, true, 88},
      {"under three samples count as busy", {10.0F, 12.0F}, true, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log(log::Level::info);
    ScriptedGpu gpu{c.utilization, VideoMemory{8ULL << 30, (3ULL << 30) + 5}};
    Feed f;
    f.warm_up();
    f.many(kSlow, 6);
    const GpuReadings readings = gpu.readings();
    std::optional<GpuContentionVerdict> verdict;
    for (int i = 0; i < 40 && !verdict; ++i) {
      verdict = f.one(kSlow);
      f.detector.note_gpu_sample(f.now, readings);
    }
    EXPECT_EQ(verdict.has_value(), c.verdict);
    if (verdict) {
      EXPECT_EQ(verdict->gpu_utilization_pct, c.percent);
      EXPECT_EQ(verdict->vram_free_mb, 3072U);
      EXPECT_EQ(verdict->vram_total_mb, 8192U);
    } else {
      std::size_t idle_lines = 0;
      for (const auto& line : log.snapshot()) idle_lines += line.find(kIdleLine) != std::string::npos;
      EXPECT_EQ(idle_lines, 1U) << "logged once per episode";
    }
  }
}

TEST(GpuContention, TheGpuIsSampledAtMostOnceASecondAndOnlyInAnEpisode) {
  ScriptedGpu gpu{std::vector<float>(100, 90.0F), VideoMemory{1ULL << 30, 1ULL << 29}};
  const GpuReadings readings = gpu.readings();
  Feed f(std::nullopt, 250ms);
  f.warm_up();
  f.detector.note_gpu_sample(f.now, readings);
  EXPECT_EQ(gpu.calls, 0) << "no episode";
  f.many(kSlow, 6);
  ASSERT_TRUE(f.detector.episode());
  for (int i = 0; i < 12; ++i) {
    f.one(kSlow);
    f.detector.note_gpu_sample(f.now, readings);
  }
  EXPECT_EQ(gpu.calls, 3) << "3 s of results four times a second";
  EXPECT_EQ(f.detector.episode()->gpu_samples, 3U);
  f.detector.note_gpu_sample(f.now - 5s, readings);
  EXPECT_EQ(gpu.calls, 3) << "a clock that went backwards skips the sample";
}

TEST(GpuContention, WarningsAreThirtyMinutesApartAcrossRuns) {
  struct Case {
    std::string name;
    Instant warned_before_start;  // negative: a warning "after" the start, as a clock that ran backwards shows it
    bool verdict_at_once;
  };
  const std::vector<Case> cases = {
      {"20 minutes before", 20min, false},
      {"30 minutes before", 30min, true},
      {"a warning in the future", -1min, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGpu gpu{std::vector<float>(100, 90.0F), std::nullopt};
    const GpuReadings readings = gpu.readings();
    Feed f(Instant{1'000'000} - c.warned_before_start);
    f.warm_up();
    f.many(kSlow, 6);
    std::optional<GpuContentionVerdict> verdict;
    for (int i = 0; i < 40; ++i) {
      verdict = verdict ? verdict : f.one(kSlow);
      f.detector.note_gpu_sample(f.now, readings);
    }
    EXPECT_EQ(verdict.has_value(), c.verdict_at_once);
    EXPECT_EQ(gpu.calls > 0, c.verdict_at_once) << "no GPU sampling in the quiet period";
  }
  // The quiet period ends 30 minutes after the warning.
  Feed f(Instant{1'000'000} - 20min);
  f.warm_up();
  f.many(kSlow, 6);
  f.step = 10s;
  std::optional<Instant> first;
  while (!first && f.now < Instant{1'000'000} + 11min) {
    if (f.one(kSlow)) first = f.now;
  }
  ASSERT_TRUE(first);
  EXPECT_GE(*first, Instant{1'000'000} + 10min);
  EXPECT_LT(*first, Instant{1'000'000} + 10min + 10s);
}

TEST(GpuContention, AfterAWarningTheRunStaysSilent) {
  LastWarning process;
  Feed f;
  f.warm_up();
  f.many(kSlow, 40);
  ASSERT_TRUE(f.last);
  const Instant warned_at = f.now;
  f.detector.mark_warned(warned_at, process);
  EXPECT_EQ(process.get(), warned_at);
  f.many(kSlow, 10);
  EXPECT_FALSE(f.last);
  // A later run inherits the time and waits out the rest of the 30 minutes.
  GpuContention next(process.get());
  EXPECT_EQ(next.last_warning_at(), warned_at);
}

}  // namespace
}  // namespace kavrel::pipeline::gpu
