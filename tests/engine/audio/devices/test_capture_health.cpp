// The capture-health check as the router's tick runs it: every 2 s, over
// scripted lane activity and capture readings.

#include "engine/audio/devices/capture_health.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/support/common/captured_log.h"

namespace kavrel::audio::devices {
namespace {

using namespace std::chrono_literals;
using A = HealthAction;
using kavrel::testing::CapturedLog;
using Seen = std::vector<std::pair<int, A>>;  // (seconds since start, action)

// A capture-health check with its own clock, so minutes of ticks run without sleeping. t0 must
// stay declared before check, which is built from it. The default send captures this, so a copied
// Sim would still record its commands in the original.
struct Sim {
  HealthInstant t0 = HealthClock::now();
  CaptureHealthCheck check{t0};
  HealthReadings readings;
  std::vector<HealthCommand> sent;
  std::function<void(CaptureHealth&, HealthInstant)> each_tick = [](CaptureHealth&, HealthInstant) {};
  SendHealthCommand send = [this](HealthCommand c) -> std::expected<void, std::string> {
    sent.push_back(c);
    return {};
  };

  // Ticks every 2 s from `from` to `to` seconds; the actions other than Nothing and `skip`.
  Seen run(int from, int to, std::optional<A> skip = std::nullopt) {
    // Both ends are included, and the check keeps its state between calls, so a second run has to
    // start after the first one's last second, as 0 to 8 is followed by 10 to 30.
    Seen seen;
    for (int s = from; s <= to; s += 2) {
      const auto now = t0 + std::chrono::seconds(s);
      // Activity is written before the check runs, so a tick already sees the speech and sound
      // stamped with its own time.
      each_tick(check.record(), now);
      EXPECT_TRUE(check.due(now));
      const A a = check.run(now, readings, send);
      // The skip filter touches just the returned list. Commands belonging to a skipped action
      // would still show up in sent.
      if (a != A::Nothing && a != skip) seen.emplace_back(s, a);
    }
    return seen;
  }
};

// A desktop device with a running game captured by its own lane. No microphone is named, so the
// microphone rules stay out of the game tests.
HealthReadings game_session() {
  HealthReadings r;
  r.desktop_device = "Speakers";
  r.game_lane = true;
  r.game = true;
  return r;
}

TEST(CaptureHealth, SilentGameLaneEscalatesToRebuildThenFallbackOnce) {
  Sim sim;
  sim.readings = game_session();
  CapturedLog log(log::Level::warn);
  // The second round is timed from the rebuild, not from the start: 54 + 46 = 100, then 106 and
  // 108. The same silence now leads to the fallback, and no further probe or rebuild follows up to
  // 600 s. Desktop silence reports are filtered out because they run alongside.
  EXPECT_EQ(sim.run(0, 600, A::ReportDesktopSilence),
            (Seen{{46, A::ProbeGameLane}, {52, A::ProbeGameLane}, {54, A::RebuildGameLaneSilent},
                  {100, A::ProbeGameLane}, {106, A::ProbeGameLane}, {108, A::FallBackToLoopback}}));
  EXPECT_EQ(sim.sent, (std::vector<HealthCommand>{HealthCommand::RebuildDesktop, HealthCommand::FallBackToLoopback}));
  EXPECT_TRUE(log.contains("[CAPTURE-HEALTH] rebuilding desktop capture: GameLaneSilent"));
  EXPECT_TRUE(log.contains("[CAPTURE-HEALTH] game lane still silent after a rebuild, falling back to device loopback"));
}

TEST(CaptureHealth, SuccessfulProbesNeverEscalate) {
  Sim sim;
  sim.readings = game_session();
  sim.readings.probe_success = true;
  const Seen seen = sim.run(0, 300, A::ReportDesktopSilence);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().first, 46);
  for (const auto& [s, a] : seen) EXPECT_EQ(a, A::ProbeGameLane) << s;
  // 46 + 5 = 51 falls between ticks, so the next probe comes at 52.
  EXPECT_EQ(seen[1].first - seen[0].first, 6);  // at least 5 s apart, on the 2 s ticks
}

TEST(CaptureHealth, SilentMicrophoneIsDiagnosedAtMostFifteenTimes) {
  Sim sim;
  sim.readings = game_session();
  sim.readings.desktop_muted = true;  // only the microphone rule runs
  sim.readings.mic_device = "Desk Mic";
  const Seen seen = sim.run(0, 1000);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::pair{4, A::ProbeMic}));
  EXPECT_EQ(seen[1], (std::pair{16, A::DiagnoseSilentMic}));
  EXPECT_EQ(seen[2], (std::pair{36, A::DiagnoseSilentMic}));
  // At the 20 s spacing seen above, the fifteenth diagnosis would come at 16 + 14 * 20 = 296 s, so
  // the run to 1000 s leaves ample time for a sixteenth to show up.
  EXPECT_EQ(std::ranges::count(sim.sent, HealthCommand::DiagnoseSilentMic), 15);
  EXPECT_EQ(seen.back().second, A::ProbeMic);  // afterwards only probes, every 20 s
  EXPECT_EQ(seen.back().first - seen[seen.size() - 2].first, 20);
}

TEST(CaptureHealth, MicrophoneChangeRestartsTheMeasurements) {
  Sim sim;
  sim.readings.mic_device = "Desk Mic";
  EXPECT_EQ(sim.run(0, 8), (Seen{{4, A::ProbeMic}}));
  sim.readings.mic_device = "USB Mic";
  // The new name restarts the timing at 10 s: the probe comes at 10 + 4 and the diagnosis at 10 +
  // 16. On the old device's schedule the diagnosis would have come at 16.
  EXPECT_EQ(sim.run(10, 30), (Seen{{14, A::ProbeMic}, {26, A::DiagnoseSilentMic}}));
  // A muted or monitor microphone is not expected: nothing happens, and expecting it again restarts.
  sim.readings.mic_on_monitor = true;
  EXPECT_EQ(sim.run(32, 100), Seen{});
  sim.readings.mic_on_monitor = false;
  // Expected again from 102 s, so the same offsets apply: 102 + 4 and 102 + 16. Silence from
  // before the pause does not count.
  EXPECT_EQ(sim.run(102, 118), (Seen{{106, A::ProbeMic}, {118, A::DiagnoseSilentMic}}));
}

TEST(CaptureHealth, NoDesktopSpeechWhileTalkingRebuildsTwiceAtMost) {
  Sim sim;
  sim.readings.desktop_device = "Speakers";
  // Desktop last_speech is the one instant left alone. The desktop's sound keeps the silence rule
  // quiet, so the missing speech is what triggers the rebuild.
  sim.each_tick = [](CaptureHealth& h, HealthInstant now) {
    h.lane(SourceKind::Mic).last_speech = now;  // the user talks
    h.lane(SourceKind::Mic).last_non_silent = now;
    h.lane(SourceKind::Desktop).last_non_silent = now;  // the desktop plays, but nobody speaks
    h.lane(SourceKind::Desktop).non_silent_ms += 2000;
  };
  // The second rebuild waits 600 s after the first, twice the initial 300 s, and none follows in
  // the remaining 1100 s.
  EXPECT_EQ(sim.run(0, 2000), (Seen{{300, A::RebuildNoSpeechWhileTalking}, {900, A::RebuildNoSpeechWhileTalking}}));
  // The statistics come from a free function and not from sim, so these exact values need counters
  // that are at zero when this run starts.
  const auto stats = session_stats::read();
  EXPECT_EQ(stats.rebuilds_no_speech_while_talking, 2u);
  // Ticks at 0, 2, ... 2000 make 1001 calls of 2000 ms each, which is 2002 s.
  EXPECT_EQ(stats.desktop_non_silent_s, 2002u);
}

TEST(CaptureHealth, DesktopSilenceReportsEveryTenSeconds) {
  Sim sim;
  sim.readings.desktop_device = "Speakers";
  EXPECT_EQ(sim.run(0, 80), (Seen{{60, A::ReportDesktopSilence}, {70, A::ReportDesktopSilence},
                                  {80, A::ReportDesktopSilence}}));
  // With the signal-source flag the rule needs the capture label.
  Sim flagged;
  flagged.readings.signal_source = true;
  EXPECT_EQ(flagged.run(0, 80), Seen{});
  flagged.readings.has_capture_label = true;
  // The silence was measured all along while the label was missing, so the report comes on the
  // first tick with a label instead of 60 s later.
  EXPECT_EQ(flagged.run(82, 82), (Seen{{82, A::ReportDesktopSilence}}));
}

TEST(CaptureHealth, UndeliveredCommandIsLoggedAndNotRepeatedEarly) {
  Sim sim;
  sim.readings.mic_device = "Desk Mic";
  sim.send = [](HealthCommand) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Audio command channel not initialized"));
  };
  CapturedLog log(log::Level::warn);
  // The failed send at 16 s still counts as an attempt: the next one comes at 36 s, the same 20 s
  // gap as after a delivered command.
  EXPECT_EQ(sim.run(0, 36), (Seen{{4, A::ProbeMic}, {16, A::DiagnoseSilentMic}, {36, A::DiagnoseSilentMic}}));
  EXPECT_TRUE(log.contains("[CAPTURE-HEALTH] command not delivered: Audio command channel not initialized"));
}

TEST(CaptureHealth, InstantsAheadOfNowCountAsNotElapsed) {
  const auto now = HealthClock::now();
  // Every lane instant starts an hour ahead of now. The elapsed time is then negative and has to
  // read as no silence yet, not as a very long one.
  CaptureHealth h(now + 1h);
  HealthInputs in{now, true, false, false, true, true, true};
  h.mic_expected_last = true;
  h.mic_expected_since = now + 1h;
  EXPECT_EQ(evaluate(h, in), A::Nothing);
}

}  // namespace
}  // namespace kavrel::audio::devices
