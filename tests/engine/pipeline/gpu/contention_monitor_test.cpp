// The result loop's contention warning: sent once, only for a stream on the
// GPU during a game and with a host sink, with null figures where the GPU
// cannot be read, and not again within 30 minutes, also in a later run.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/host/time_source.h"
#include "engine/pipeline/gpu/contention_monitor.h"
#include "engine/pipeline/loop/result_loop.h"
#include "tests/engine/pipeline/loop/loop_fixture.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::pipeline::gpu {
namespace {

using namespace std::chrono_literals;
using loop::testing::KeptEvents;

GameSnapshot game(std::uint32_t pid = 4242) { return {"valorant-x", "Arena Shooter", "arena.exe", pid, 1}; }

struct Machine {
  bool on_gpu = true;
  std::optional<GameSnapshot> current;  // the game while gaming mode is on
  bool nvml = true;
  int probes = 0;
  LastWarning last_warning;

  ContentionPorts ports() {
    ContentionPorts p;
    p.readings.memory = [this]() -> std::optional<VideoMemory> {
      ++probes;
      if (!nvml) return std::nullopt;
      return VideoMemory{12ULL << 30, 2ULL << 30};
    };
    p.readings.utilization = [this]() -> std::optional<float> { return nvml ? std::optional(97.4F) : std::nullopt; };
    p.current_game = [this] { return current; };
    p.stream_on_gpu = [this](std::uint32_t) -> std::optional<bool> { return on_gpu; };
    p.last_warning = &last_warning;
    return p;
  }
};

// Slow results one a second for `seconds`, from `start`.
void slow_results(ContentionMonitor& m, Instant& now, int seconds, host::EventSink* sink, std::uint64_t decode = 1500) {
  for (int i = 0; i < seconds; ++i) {
    now += 1s;
    m.observe(decode, 1, now, sink);
  }
}

TEST(ContentionMonitor, WhenTheWarningIsSent) {
  struct Case {
    std::string name;
    bool on_gpu;
    std::optional<GameSnapshot> game;
    bool nvml;
    bool with_host;
    std::string payload;  // empty: no warning
  };
  const std::vector<Case> cases = {
      {"a game while the recognizer is on the GPU", true, game(), true, true,
       R"({"decode_ema_ms":1500,"game_id":"valorant-x","game_name":"Arena Shooter","gpu_utilization_pct":97,)"
       R"("vram_free_mb":2048,"vram_total_mb":12288})"},
      {"no management library: null figures", true, game(), false, true,
       R"({"decode_ema_ms":1500,"game_id":"valorant-x","game_name":"Arena Shooter","gpu_utilization_pct":null,)"
       R"("vram_free_mb":null,"vram_total_mb":null})"},
      {"no game (or gaming mode off)", true, std::nullopt, true, true, ""},
      {"a game without a process counts as none", true, game(0), true, true, ""},
      {"the recognizer runs on the processor", false, game(), true, true, ""},
      {"no host sink", true, game(), true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine s;
    s.on_gpu = c.on_gpu;
    s.current = c.game;
    s.nvml = c.nvml;
    KeptEvents sink;
    testing::CapturedLog log(log::Level::warn);
    ContentionMonitor monitor(s.ports());
    Instant now{5'000'000};
    slow_results(monitor, now, 120, c.with_host ? &sink : nullptr);
    const auto warnings = sink.named("gpu-contention-warning");
    if (c.payload.empty()) {
      EXPECT_TRUE(warnings.empty());
      EXPECT_FALSE(monitor.detector().warned()) << "a later episode during a game can still warn";
      EXPECT_FALSE(s.last_warning.get());
      EXPECT_FALSE(log.contains("[GPU-CONTENTION]"));
      continue;
    }
    ASSERT_EQ(warnings.size(), 1U) << "once per run";
    EXPECT_EQ(warnings[0].dump(), c.payload);
    EXPECT_TRUE(log.contains("[GPU-CONTENTION] recognizer stays slow while valorant-x is running: warning the user"));
    EXPECT_TRUE(s.last_warning.get());
  }
}

TEST(ContentionMonitor, AWarningWaitsForAGameAndIsThenTheLast) {
  Machine s;
  KeptEvents sink;
  ContentionMonitor monitor(s.ports());
  Instant now{5'000'000};
  slow_results(monitor, now, 60, &sink);
  EXPECT_TRUE(sink.list.empty());
  s.current = game();
  slow_results(monitor, now, 1, &sink);
  ASSERT_EQ(sink.list.size(), 1U) << "the game started: the same episode warns at once";
  const int probes = s.probes;
  slow_results(monitor, now, 60, &sink);
  EXPECT_EQ(sink.list.size(), 1U);
  EXPECT_EQ(s.probes, probes) << "no GPU probes after the warning";
}

TEST(ContentionMonitor, ResultsWithoutADecodeTimeNeverProbe) {
  Machine s;
  s.current = game();
  KeptEvents sink;
  ContentionMonitor monitor(s.ports());
  Instant now{5'000'000};
  slow_results(monitor, now, 20, &sink);
  const int probes = s.probes;
  ASSERT_GT(probes, 0);
  slow_results(monitor, now, 5, &sink, /*decode=*/0);
  EXPECT_EQ(s.probes, probes);
}

TEST(ContentionMonitor, ASecondRunWithinThirtyMinutesStaysQuiet) {
  Machine s;
  s.current = game();
  KeptEvents sink;
  Instant now{5'000'000};
  {
    ContentionMonitor first(s.ports());
    slow_results(first, now, 60, &sink);
    ASSERT_EQ(sink.list.size(), 1U);
  }
  const Instant warned = *s.last_warning.get();
  ContentionMonitor second(s.ports());
  now += 20min;
  const int probes = s.probes;
  slow_results(second, now, 120, &sink);
  EXPECT_EQ(sink.list.size(), 1U);
  EXPECT_EQ(s.probes, probes) << "no probes in the quiet period";
  // The same episode goes on until the 30 minutes are over.
  while (sink.list.size() == 1 && now < warned + 31min) slow_results(second, now, 1, &sink);
  ASSERT_EQ(sink.list.size(), 2U);
  EXPECT_GE(now, warned + 30min);
  EXPECT_LT(now, warned + 30min + 2s);
}

// The loop hands every result's decode time to its monitor.
TEST(ContentionMonitor, TheResultLoopWarnsOnItsFakeClock) {
  Machine s;
  s.current = game();
  auto sink = std::make_shared<KeptEvents>();
  auto time = std::make_shared<host::ManualTime>(1'700'000'000);
  loop::LoopInputs in;
  in.host = sink;
  in.time = time;
  in.wall_ms = [] { return std::uint64_t{1'700'000'000'000}; };
  in.contention = s.ports();
  loop::ResultLoop loop(std::move(in));
  for (int i = 0; i < 60; ++i) {
    time->advance(1s);
    auto m = loop::testing::result(1, true, "gg");
    m.decode_ms = 1300;
    loop.handle(std::move(m));
  }
  const auto warnings = sink->named("gpu-contention-warning");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0]["decode_ema_ms"], 1300);
}

}  // namespace
}  // namespace kavrel::pipeline::gpu
