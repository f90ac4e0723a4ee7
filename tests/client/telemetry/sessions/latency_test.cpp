// The latency accumulator: the percentiles of a stage, the deterministic
// reservoir beyond 512 samples, and the traces that turn an utterance's final
// result, emission and display into "mt_wait", "render" and "e2e" samples.
#include <gtest/gtest.h>

#include <numeric>

#include "client/telemetry/sessions/latency.h"

namespace telemetry_sessions_latency_test {

namespace s = kavrel::client::sessions;
using s::Clock;
using s::Stage;
using std::chrono::milliseconds;

namespace {

std::vector<std::uint32_t> samples_of(const s::LatencyAccumulator& a, Stage st) { return a.stage(st).samples(); }

}  // namespace

TEST(LatencyReservoir, PercentilesAreTheSmallestSampleCoveringTheShare) {
  struct Case {
    std::vector<std::uint32_t> samples;
    std::uint32_t p50, p95;
  };
  auto range = [](std::uint32_t n) {
    std::vector<std::uint32_t> v(n);
    std::iota(v.begin(), v.end(), 1u);
    return v;
  };
  const Case cases[] = {{{120}, 120, 120}, {range(10), 5, 10}, {range(20), 10, 19}, {{3, 1, 2}, 2, 3}};
  for (const auto& c : cases) {
    s::StageReservoir r;
    for (auto v : c.samples) r.push(v);
    auto sum = r.summary();
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->n, c.samples.size());
    EXPECT_EQ(sum->p50_ms, c.p50) << c.samples.size();
    EXPECT_EQ(sum->p95_ms, c.p95) << c.samples.size();
  }
  EXPECT_FALSE(s::StageReservoir{}.summary());
}

TEST(LatencyReservoir, BeyondItsSizeTheCountPicksTheSlot) {
  s::StageReservoir r;
  for (std::uint32_t i = 0; i < 512; ++i) r.push(i);
  r.push(100000);  // the 513th replaces slot 219
  EXPECT_EQ(r.samples().size(), 512u);
  EXPECT_EQ(r.samples()[219], 100000u);
  EXPECT_EQ(r.seen(), 513u);
  for (std::uint32_t i = 514; i < 600; ++i) r.push(1);
  r.push(600000);  // the 600th replaces slot 1
  EXPECT_EQ(r.samples()[1], 600000u);
  for (std::uint32_t i = 601; i < 1000; ++i) r.push(2);
  const auto kept = r.samples();
  r.push(999999);  // the 1000th is dropped
  EXPECT_EQ(r.samples(), kept);
  EXPECT_EQ(r.summary()->n, 1000u);
}

TEST(LatencyTraces, EmissionAndDisplayGiveWaitRenderAndEndToEnd) {
  s::LatencyAccumulator a;
  const auto t0 = Clock::now();
  a.record_asr_final("u1", 200, 300, t0);  // speech began 500 ms before t0
  a.record_rendered("u1", t0 + milliseconds(10));  // before any emission: ignored
  a.record_final_emitted("u1", t0 + milliseconds(40));
  a.record_rendered("u1", t0 + milliseconds(70));
  a.record_rendered("u1", t0 + milliseconds(900));  // a second display of the same emission: ignored
  auto sum = a.finish();
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->endpoint->p50_ms, 300u);
  EXPECT_EQ(sum->asr->p50_ms, 200u);
  EXPECT_EQ(sum->mt_wait->p50_ms, 40u);
  EXPECT_EQ(sum->render->p50_ms, 30u);
  EXPECT_EQ(sum->e2e->p50_ms, 570u);
  EXPECT_FALSE(sum->voice_out);
}

TEST(LatencyTraces, OnlyTheDisplayOfTheLatestEmissionCounts) {
  const auto t0 = Clock::now();
  {
    // Displayed after the first emission only: no render sample, e2e ends at the second emission.
    s::LatencyAccumulator a;
    a.record_asr_final("u", 0, 0, t0);
    a.record_final_emitted("u", t0 + milliseconds(10));
    a.record_rendered("u", t0 + milliseconds(20));
    a.record_final_emitted("u", t0 + milliseconds(50));
    auto sum = a.finish();
    EXPECT_FALSE(sum->render);
    EXPECT_EQ(sum->e2e->p50_ms, 50u);
  }
  {
    // Displayed again after the second emission: that pair gives the render sample.
    s::LatencyAccumulator a;
    a.record_asr_final("u", 0, 0, t0);
    a.record_final_emitted("u", t0 + milliseconds(10));
    a.record_rendered("u", t0 + milliseconds(20));
    a.record_final_emitted("u", t0 + milliseconds(50));
    a.record_rendered("u", t0 + milliseconds(58));
    auto sum = a.finish();
    ASSERT_TRUE(sum->render);
    EXPECT_EQ(sum->render->n, 1u);
    EXPECT_EQ(sum->render->p50_ms, 8u);
  }
}

TEST(LatencyTraces, TheSeventeenthUtteranceEvictsTheLeastRecentlyTouched) {
  s::LatencyAccumulator a;
  const auto t0 = Clock::now();
  for (int i = 0; i < 16; ++i) {
    const std::string id = "u" + std::to_string(i);
    a.record_asr_final(id, 0, 0, t0 + milliseconds(i));
    a.record_final_emitted(id, t0 + milliseconds(100 + i));
  }
  a.record_final_emitted("u0", t0 + milliseconds(500));  // u0 touched last; u1 is now the oldest
  EXPECT_TRUE(samples_of(a, Stage::MtWait).empty());
  a.record_asr_final("u16", 0, 0, t0 + milliseconds(600));
  EXPECT_EQ(a.trace_count(), 16u);
  ASSERT_EQ(samples_of(a, Stage::MtWait).size(), 1u);
  EXPECT_EQ(samples_of(a, Stage::MtWait)[0], 100u);  // u1: final at 1 ms, emitted at 101 ms
  EXPECT_EQ(samples_of(a, Stage::E2e), std::vector<std::uint32_t>{100u});
}

TEST(LatencyTraces, StaleTracesAreFlushedAtTheNextFinal) {
  s::LatencyAccumulator a;
  const auto t0 = Clock::now();
  a.record_asr_final("old", 0, 0, t0);
  a.record_final_emitted("old", t0 + milliseconds(5));
  a.record_asr_final("new", 0, 0, t0 + milliseconds(5) + s::kTraceStaleAfter);  // exactly 30 s: not stale
  EXPECT_EQ(a.trace_count(), 2u);
  a.record_asr_final("newer", 0, 0, t0 + milliseconds(6) + s::kTraceStaleAfter);
  EXPECT_EQ(samples_of(a, Stage::MtWait), std::vector<std::uint32_t>{5u});
  // A trace never emitted gives nothing when it is flushed.
  EXPECT_EQ(a.finish()->mt_wait->n, 1u);
}

TEST(LatencyTraces, CloudServerTimeIsCappedAtItsRoundTrip) {
  s::LatencyAccumulator a;
  a.record_mt(false, 80, true, 120);
  a.record_mt(false, 40, false, 0);
  a.record_mt(true, 15, true, 5);
  auto sum = a.finish();
  EXPECT_EQ(sum->mt_cloud_rtt->n, 2u);
  EXPECT_EQ(sum->mt_cloud_server->n, 1u);
  EXPECT_EQ(sum->mt_cloud_server->p50_ms, 80u);
  EXPECT_EQ(sum->mt_local->p50_ms, 15u);
  EXPECT_FALSE(s::LatencyAccumulator{}.finish()) << "no sample in any stage: no summary";
}

}  // namespace telemetry_sessions_latency_test
