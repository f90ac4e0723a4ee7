// The faint-noise signal, the check decodes and their verdict, the warm-up
// ladder, the decode statistics line and the rebuild allowance.

#include "engine/asr/qwen/decode_health.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/engine/asr/qwen/scripted_backend.h"

namespace kavrel::asr::qwen {
namespace {

using scripted::ScriptedBackend;
using scripted::stages_of;
using std::chrono::seconds;

// Checks the decode health helpers against a scripted backend, which returns preset stage timings
// or fails at a chosen decode and records the length of every signal it is given. The verdict and
// warm-up tests read those lengths back, so they pin which audio is decoded as well as what is
// concluded. The statistics tests push hand-made timings into a collector and compare the whole
// formatted line, so a change in field order, rounding or separators shows up here. The rebuild
// allowance is tested with computed instants, so no test sleeps.
TEST(DecodeHealth, TestSignalIsFaintRepeatableXorshiftNoise) {
  const auto a = decode_health::test_signal(8000);
  const auto b = decode_health::test_signal(8000);
  ASSERT_EQ(a.size(), 8000U);
  EXPECT_EQ(a, b) << "every signal starts its generator afresh";
  // The first sample, worked by hand: one xorshift32 step from 0x9E3779B9.
  std::uint32_t u = 0x9E3779B9U;
  u ^= u << 13;
  u ^= u >> 17;
  u ^= u << 5;
  // The word over 2^32 lies between 0 and 1; doubling and subtracting 1 moves it to -1..1, and
  // 0.001 scales it to the peak checked below.
  EXPECT_FLOAT_EQ(a[0], (static_cast<float>(u) / 4294967296.0F * 2.0F - 1.0F) * 0.001F);
  float peak = 0.0F;
  double sum = 0.0;
  for (float s : a) {
    peak = std::max(peak, std::fabs(s));
    sum += s;
  }
  EXPECT_LE(peak, 0.001F);
  EXPECT_GT(peak, 0.0009F) << "noise spreads over the whole amplitude";
  EXPECT_LT(std::fabs(sum / 8000.0), 0.0001) << "centred on zero";
  const auto longer = decode_health::test_signal(24000);
  EXPECT_EQ(std::vector<float>(longer.begin(), longer.begin() + 8000), a) << "a longer signal starts with the same samples";
}

// The short check is 24000 samples, 1.5 s at 16 kHz, and is judged per pass: 1000 ms over 2 passes
// is 500 and slow, 798 over 2 is 399 and healthy. The long one is 392000 samples, 24.5 s, and is
// judged against its length: 40 ms/s allows 980 ms, so 400 passes and 9000 does not. The text
// quotes the total prefill, not the share of each pass.
TEST(DecodeHealth, CheckDecodeVerdicts) {
  struct Row {
    const char* name;
    bool long_check;
    std::optional<DecodeStages> stages;
    bool fail;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"2 passes, 1000 ms on the short check", false, stages_of(1000, 2), false,
       "check decode in the slow state (prefill 1000 ms over 2 pass(es))"},
      {"0 passes count as 1", false, stages_of(1000, 0), false,
       "check decode in the slow state (prefill 1000 ms over 1 pass(es))"},
      {"9000 ms in one pass on the long check", true, stages_of(9000, 1), false,
       "check decode in the slow state (prefill 9000 ms over 1 pass(es))"},
      {"399 ms per pass is healthy", false, stages_of(798, 2), false, std::nullopt},
      {"400 ms on 24.5 s of audio is under 40 ms/s", true, stages_of(400, 1), false, std::nullopt},
      {"no stages: nothing to judge", false, std::nullopt, false, std::nullopt},
      {"a failed decode", false, stages_of(10), true, "check decode failed (Qwen3-ASR runtime error: scripted failure 1)"},
  };
  for (const Row& r : rows) {
    ScriptedBackend backend;
    backend.stages = r.stages;
    // The failing row also carries healthy stages of 10 ms, so its text can only come from the
    // failure.
    if (r.fail) backend.fail_decode(1);
    EXPECT_EQ(decode_health::check_decode_verdict(backend, r.long_check), r.want) << r.name;
    // One signal per verdict: a failed check decode is not repeated.
    EXPECT_EQ(backend.lengths(), std::vector<std::size_t>{r.long_check ? 392000U : 24000U}) << r.name;
  }
}

// The steps are 1.5, 3, 6, 12 and 20 s of audio, then the 24.5 s of the long check.
TEST(DecodeHealth, WarmLadderGrowsThenRunsTheLongCheckAndStopsAtTheFirstError) {
  ScriptedBackend good;
  good.stages = stages_of(77);
  auto result = decode_health::warm_ladder(good);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stages->prefill_ms, 77U);
  EXPECT_EQ(good.lengths(), (std::vector<std::size_t>{24000, 48000, 96000, 192000, 320000, 392000}));

  ScriptedBackend bad;
  bad.fail_decode(3);
  result = decode_health::warm_ladder(bad);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "scripted failure 3");
  // The failing decode counts too, so 3 means that two steps succeeded and the third ended the
  // ladder.
  EXPECT_EQ(bad.decodes(), 3U) << "nothing runs after the failing step";
}

// ---- the statistics line ----

DecodeStart start_at(MonoClock::time_point t, std::optional<std::uint64_t> idle = std::nullopt, bool first = false) {
  return DecodeStart{idle, t, first};
}

DecodeTimings timed(std::uint64_t total, std::optional<DecodeStages> stages = std::nullopt) {
  return DecodeTimings{total, stages};
}

// A keep-alive adds to the ka field, not to n. The field is a count and the longest time: 40
// followed by 25 gives 2/40.
TEST(DecodeStats, LineOfAnEmptyRunAndOfKeepAlivesOnly) {
  DecodeStats stats;
  EXPECT_EQ(stats.format_line(std::nullopt), std::nullopt);
  stats.note_keepalive(40);
  EXPECT_EQ(stats.format_line(std::nullopt), "n=0 ka=1/40");
  stats.note_keepalive(25);
  EXPECT_EQ(stats.format_line(WarmupRecord{900, WarmupRecord::Stages{300, 500, 100}}), "n=0 warm=900(e300/p500/g100) ka=2/40");
  stats.reset(MonoClock::now());
  // The reset drops the keep-alives, while the warm-up record is an argument of each call and so
  // still shows. Without stages its bracket is left out.
  EXPECT_EQ(stats.format_line(WarmupRecord{900, std::nullopt}), "n=0 warm=900");
}

// With no reset, the first decode pushed opens the window, so it is listed at 0s and the later
// ones at 3s and 7s. With an even number of values the upper middle one is the median: the two
// stage rows have prefills of 400 and 50, and st50 shows 400.
TEST(DecodeStats, LineCarriesPercentilesStagesAndTheSlowestDecodes) {
  DecodeStats stats;
  const auto t0 = MonoClock::now();
  DecodeStages st = stages_of(400, 2, 120);
  st.wait_ms = 5;
  st.mel_ms = 8;
  st.generate_ms = 60;
  stats.push(start_at(t0, std::nullopt, true), timed(700, st), true, 1500);
  EXPECT_EQ(stats.format_line(std::nullopt),
            "n=1 p50=700 max=700 st50=w5/m8/e120/p400/g60 stmax=w5/m8/e120/p400/g60 slow=0s:700ms,a1.5s,first,fin,"
            "w5/m8/e120/p400/g60x2");

  // An idle time of 2260 ms is shown as i2.3s and 800 ms of audio as a0.8s. A decode without
  // stages adds no stage row and ends its entry after the int mark.
  stats.push(start_at(t0 + seconds(3), 2260), timed(300), false, 800);
  stats.push(start_at(t0 + seconds(7), 100), timed(300, stages_of(50)), false, 640);
  EXPECT_EQ(stats.format_line(std::nullopt),
            "n=3 p50=300 max=700 st50=w5/m8/e120/p400/g60 stmax=w5/m8/e120/p400/g60 "
            "slow=0s:700ms,a1.5s,first,fin,w5/m8/e120/p400/g60x2;3s:300ms,a0.8s,i2.3s,int;"
            "7s:300ms,a0.6s,i0.1s,int,w0/m0/e0/p50/g0")
      << "the earlier of two equally slow decodes stays ahead";
}

TEST(DecodeStats, ListsStopAt4096WhileTheCountGoesOnAndTheSlowestKeepFive) {
  DecodeStats stats;
  const auto t0 = MonoClock::now();
  for (std::uint64_t i = 1; i <= 4096; ++i) stats.push(start_at(t0), timed(i), true, 1000);
  // These ten arrive when the list of times is full, so max stays 4096 and the median 2049, yet
  // they still take over the slowest list.
  for (int i = 0; i < 10; ++i) stats.push(start_at(t0), timed(1'000'000, stages_of(1)), true, 1000);
  EXPECT_EQ(stats.count, 4106U);
  EXPECT_EQ(stats.decode_ms.size(), 4096U);
  EXPECT_TRUE(stats.stage_rows.empty()) << "decodes past the cap add no stage rows";
  EXPECT_EQ(stats.slowest.size(), 5U);
  const auto line = stats.format_line(std::nullopt);
  ASSERT_TRUE(line);
  // Searching backwards from position 0 can only match at the start, so this tests the beginning
  // of the line.
  EXPECT_EQ(line->rfind("n=4106 p50=2049 max=4096 slow=0s:1000000ms", 0), 0U) << *line;
}

TEST(DecodeStats, DecodeBeforeTheWindowCountsAtSecondZero) {
  DecodeStats stats;
  const auto t0 = MonoClock::now();
  stats.reset(t0);
  // The start lies 5 s before the window opened; the offset is held at 0 instead of going
  // negative.
  stats.push(start_at(t0 - seconds(5)), timed(9), true, 100);
  EXPECT_EQ(stats.slowest.front().at_s, 0U);
  stats.push(start_at(t0 + seconds(61)), timed(10), true, 100);
  // The 10 ms decode is slower than the 9 ms one, so it is now at the front.
  EXPECT_EQ(stats.slowest.front().at_s, 61U);
}

// A refusal costs nothing and does not restart the gap: after the refusal at 599 s, the request at
// 600 s is still measured from the first grant. At 1200 s the gap is long enough again, but both
// rebuilds are spent, so no later instant helps.
TEST(RebuildBudget, TwoRebuildsAtLeast600SecondsApart) {
  RebuildBudget budget;
  const auto t0 = MonoClock::now();
  EXPECT_TRUE(budget.try_take(t0));
  EXPECT_FALSE(budget.try_take(t0 + seconds(599)));
  EXPECT_FALSE(budget.try_take(t0 - seconds(1))) << "an instant before the last grant cannot be measured";
  EXPECT_TRUE(budget.try_take(t0 + seconds(600)));
  EXPECT_FALSE(budget.try_take(t0 + seconds(1200)));
  EXPECT_FALSE(budget.try_take(t0 + seconds(100000)));
}

}  // namespace
}  // namespace kavrel::asr::qwen
