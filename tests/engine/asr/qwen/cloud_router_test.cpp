// The route rule with hysteresis and the window of local decode times.
#include <gtest/gtest.h>

#include <vector>

#include "engine/asr/qwen/cloud/router.h"

namespace kavrel::asr::qwen::cloud::router {
namespace {

using namespace std::chrono_literals;

// Drives decide_route by hand with a Hysteresis, a set of inputs and an explicit time, so no test
// here sleeps or reads a real clock. The Hysteresis carries the state from call to call: the side
// in use, the time of the last change and the strikes so far. Each test starts from ready(),
// spoils one or more inputs and checks the decision with its reason. The latency tests feed the
// window whose p95 is the kind of reading local_p95_ms stands for. t0 lies well past the clock's
// epoch, so t0 - 1000s is still a positive time.
const Clock::time_point t0 = Clock::time_point{} + 100'000s;

RouteInputs ready() {
  RouteInputs in;
  in.cloud_ready = true;
  in.cloud_enabled = true;
  return in;
}

TEST(RouteRule, ASlowLocalDecoderMovesToTheCloudOnTheThirdStrike) {
  Hysteresis h;
  RouteInputs in = ready();
  in.local_p95_ms = 1500.0F;
  EXPECT_EQ(decide_route(h, in, t0), (RouteDecision{false, "hysteresis"}));
  EXPECT_EQ(decide_route(h, in, t0 + 1s), (RouteDecision{false, "hysteresis"}));
  EXPECT_EQ(decide_route(h, in, t0 + 2s), (RouteDecision{true, "local_slow"}));
  EXPECT_TRUE(h.on_cloud);
  EXPECT_EQ(h.since, t0 + 2s);
  EXPECT_EQ(h.strikes, 0U);

  // A good reading between strikes starts the count again; low memory strikes too.
  Hysteresis g;
  // All calls on g pass the same t0, so strikes count readings and not elapsed time. Two strikes,
  // one good reading and two more strikes make four bad readings, yet only the next one, the third
  // in a row, moves the route.
  RouteInputs vram = ready();
  vram.free_vram_mb = 2047;
  decide_route(g, vram, t0);
  decide_route(g, vram, t0);
  EXPECT_EQ(decide_route(g, ready(), t0), (RouteDecision{false, "hysteresis"}));
  EXPECT_EQ(g.strikes, 0U);
  decide_route(g, vram, t0);
  decide_route(g, vram, t0);
  EXPECT_EQ(decide_route(g, vram, t0), (RouteDecision{true, "vram_low"}));
}

TEST(RouteRule, AnUnusableCloudKeepsOrBringsTheRouteLocal) {
  struct Row {
    const char* name;
    RouteInputs in;
    std::optional<Clock::time_point> retry_at;
    bool usable;
  };
  RouteInputs slow_rtt = ready();
  slow_rtt.cloud_rtt_ms = 500.1F;
  RouteInputs edge_rtt = ready();
  edge_rtt.cloud_rtt_ms = 500.0F;
  RouteInputs not_ready = ready();
  not_ready.cloud_ready = false;
  RouteInputs disabled = ready();
  disabled.cloud_enabled = false;
  const Row rows[] = {
      {"round trip 500.1 ms", slow_rtt, std::nullopt, false},
      {"round trip 500.0 ms", edge_rtt, std::nullopt, true},
      {"session not connected", not_ready, std::nullopt, false},
      {"cloud assist off", disabled, std::nullopt, false},
      {"within the retry delay", ready(), t0 + 1s, false},
      {"retry delay over", ready(), t0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Hysteresis h;
    // The route starts on the cloud with an old change time and two strikes, so a forced return
    // shows in all three fields, while a usable cloud must leave the change time as it was.
    h.on_cloud = true;
    h.since = t0 - 1000s;
    h.strikes = 2;
    // The delay is over at the very moment it names: retry_at equal to t0 is usable, t0 + 1s is
    // not.
    h.retry_at = r.retry_at;
    const RouteDecision d = decide_route(h, r.in, t0);
    if (r.usable) {
      EXPECT_EQ(d, (RouteDecision{true, "hysteresis"}));
      EXPECT_EQ(h.since, t0 - 1000s);
    } else {
      EXPECT_EQ(d, (RouteDecision{false, "cloud_unavailable"}));
      EXPECT_FALSE(h.on_cloud);
      EXPECT_EQ(h.since, t0);
      EXPECT_EQ(h.strikes, 0U);
    }
  }
}

TEST(RouteRule, AMachineWithoutALocalDecoderStaysOnTheCloud) {
  Hysteresis h;
  RouteInputs in = ready();
  in.cpu_only = true;
  // The first call already answers cloud, with no strikes to collect.
  EXPECT_EQ(decide_route(h, in, t0), (RouteDecision{true, "cpu_only"}));
  EXPECT_EQ(h.since, t0);
  EXPECT_EQ(decide_route(h, in, t0 + 5s), (RouteDecision{true, "cpu_only"}));
  EXPECT_EQ(h.since, t0) << "staying is no change";
}

TEST(RouteRule, TheReturnNeedsARecoveryTheHoldAndFreeMemory) {
  struct Row {
    const char* name;
    Clock::duration after;
    std::optional<std::string> recovery;
    std::optional<std::uint64_t> vram;
    bool back;
  };
  // Each row changes one condition around the limits: the hold ends at exactly 60 s, and 2560 MB
  // is enough where 2559 is not. A time before the change must count as a hold still running.
  const Row rows[] = {
      {"hold not over", 59s, "local_recovered_probe", std::nullopt, false},
      {"hold over", 60s, "local_recovered_probe", std::nullopt, true},
      {"no recovery", 600s, std::nullopt, std::nullopt, false},
      {"memory 2559 MB", 600s, "local_recovered_probe", 2559, false},
      {"memory 2560 MB", 600s, "local_recovered_probe", 2560, true},
      {"clock behind the change", -1s, "local_recovered_probe", std::nullopt, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Hysteresis h;
    h.on_cloud = true;
    h.since = t0;
    RouteInputs in = ready();
    in.recovery = r.recovery;
    in.free_vram_mb = r.vram;
    const RouteDecision d = decide_route(h, in, t0 + r.after);
    const RouteDecision want = r.back ? RouteDecision{false, "local_recovered_probe"} : RouteDecision{true, "hysteresis"};
    EXPECT_EQ(d, want);
    EXPECT_EQ(h.on_cloud, !r.back);
  }
}

TEST(LocalLatency, TheFirstThreeAreWarmUpAndTheWindowKeepsTwenty) {
  LatencyWindow w;
  // Of eight decodes the first three are dropped, which leaves five entries, one short of the six
  // that p95 needs.
  for (int i = 0; i < 8; ++i) w.record(100);
  EXPECT_EQ(w.entries().size(), 5U);
  EXPECT_EQ(w.p95(), std::nullopt) << "five recorded times";
  w.record(100);
  EXPECT_EQ(w.p95(), 100.0F) << "nine decodes, six recorded";
  // The values 0 to 29 push out the earlier 100s and then 0 to 9, so the oldest entry is 10.
  // Dropped and evicted decodes still count as seen: 9 + 30 = 39.
  for (int i = 0; i < 30; ++i) w.record(static_cast<std::uint64_t>(i));
  EXPECT_EQ(w.entries().size(), 20U);
  EXPECT_EQ(w.entries().front(), 10U);
  EXPECT_EQ(w.seen(), 39U);
  // 10..29: index round(19 x 0.95) = round(18.05) = 18, the value 28.
  EXPECT_EQ(w.p95(), 28.0F);
  // A time too large for 32 bits is stored as the largest 32-bit value instead of wrapping to 0.
  w.record(1ull << 40);
  EXPECT_EQ(w.entries().back(), 4'294'967'295U);
  // Replacing the entries is not a decode, so the count stays at the 40 that the previous record
  // reached.
  w.replace({300, 200, 100});
  EXPECT_EQ(w.entries().size(), 3U);
  EXPECT_EQ(w.seen(), 40U);
}

TEST(LocalLatency, TheLocalDecoderIsBadWhenSlowOrShortOfMemory) {
  // Both limits are exclusive, and a reading that is absent never counts against the local
  // decoder.
  EXPECT_TRUE(local_is_bad(1000.1F, std::nullopt));
  EXPECT_FALSE(local_is_bad(1000.0F, std::nullopt));
  EXPECT_TRUE(local_is_bad(std::nullopt, 2047));
  EXPECT_FALSE(local_is_bad(std::nullopt, 2048));
  EXPECT_FALSE(local_is_bad(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace kavrel::asr::qwen::cloud::router
