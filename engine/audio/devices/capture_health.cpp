/*
 * Decides from per-lane activity times whether capture has silently failed, and turns that
 * decision into counters and commands. evaluate() tries the game lane, missing speech, desktop
 * silence and then the microphone; the first rule with an action ends the check, so a desktop
 * finding puts the microphone off to a later one. run() must refresh the baselines before it
 * evaluates, because the rules measure silence from them. The session statistics are process-wide
 * and guarded by their own mutex.
 */
#include "engine/audio/devices/capture_health.h"

#include <algorithm>

#include "core/log/log.h"

namespace kavrel::audio::devices {

namespace {

using namespace std::chrono_literals;

// Time since `t`; a stored instant later than now counts as not elapsed.
HealthClock::duration since(HealthInstant now, HealthInstant t) { return now > t ? now - t : HealthClock::duration::zero(); }

// An absent instant never wins, so a lane that has had no activity yet is measured from `a`.
HealthInstant later(HealthInstant a, const std::optional<HealthInstant>& b) { return b && *b > a ? *b : a; }

bool absent_or_older(HealthInstant now, const std::optional<HealthInstant>& t, HealthClock::duration age) {
  return !t || since(now, *t) >= age;
}

// After 45 s of quiet this asks for probes at least 5 s apart, and run() counts the failed ones in
// game_attempts. Two failures in a row lead to a rebuild, which moves the baseline, so the lane
// gets another 45 s before probing starts again.
std::optional<HealthAction> game_lane_rule(CaptureHealth& h, const HealthInputs& in) {
  const auto quiet = since(in.now, later(h.baseline, h.lane(SourceKind::Game).last_non_silent));
  if (quiet < 45s) {
    h.game_attempts = 0;
    return std::nullopt;
  }
  if (h.game_attempts >= 2) {
    h.baseline = in.now;
    h.game_attempts = 0;
    // Returning sound does not clear game_rebuild_issued, so a later silence with two failed
    // probes goes straight to the fallback instead of a second rebuild.
    if (h.game_rebuild_issued) {
      h.game_fallback_done = true;
      return HealthAction::FallBackToLoopback;
    }
    h.game_rebuild_issued = true;
    return HealthAction::RebuildGameLaneSilent;
  }
  if (absent_or_older(in.now, h.last_game_probe, 5s)) {
    h.last_game_probe = in.now;
    return HealthAction::ProbeGameLane;
  }
  return std::nullopt;
}

std::optional<HealthAction> no_speech_rule(CaptureHealth& h, const HealthInputs& in) {
  const auto last = later(later(h.baseline, h.lane(SourceKind::Desktop).last_speech), h.lane(SourceKind::Game).last_speech);
  const auto& mic_speech = h.lane(SourceKind::Mic).last_speech;
  // The explicit comparison with now is needed because since() turns a future instant into zero,
  // which would pass for speech heard just now.
  const bool talking = mic_speech && *mic_speech <= in.now && since(in.now, *mic_speech) < 300s;
  // With the user talking, no desktop or game speech from 0 s and nothing else moving the
  // baseline, rebuilds come at about 300 s and 900 s. The second is held back by the 600 s gap,
  // and the count of two then stops further ones.
  if (since(in.now, last) >= 300s && talking && absent_or_older(in.now, h.last_desktop_rebuild, 600s) &&
      h.desktop_rebuilds < 2) {
    ++h.desktop_rebuilds;
    h.last_desktop_rebuild = in.now;
    h.baseline = in.now;
    h.game_attempts = 0;
    return HealthAction::RebuildNoSpeechWhileTalking;
  }
  return std::nullopt;
}

std::optional<HealthAction> desktop_silence_rule(CaptureHealth& h, const HealthInputs& in) {
  HealthInstant from = later(h.baseline, h.lane(SourceKind::Desktop).last_non_silent);
  if (in.signal_source) {
    if (!in.has_capture_label) return std::nullopt;
    from = later(from, h.lane(SourceKind::Game).last_non_silent);
  }
  // A report uses up the whole check, so the 10 s gap also lets the microphone rule run in
  // between.
  if (since(in.now, from) >= 60s && absent_or_older(in.now, h.last_desktop_silence_report, 10s)) {
    h.last_desktop_silence_report = in.now;
    return HealthAction::ReportDesktopSilence;
  }
  return std::nullopt;
}

HealthAction mic_rule(CaptureHealth& h, const HealthInputs& in) {
  if (!in.mic_expected) {
    h.mic_expected_last = false;
    return HealthAction::Nothing;
  }
  // The clock restarts when the microphone becomes expected again, so time spent muted is not
  // counted as silence.
  if (!h.mic_expected_last) {
    h.mic_expected_last = true;
    h.mic_expected_since = in.now;
  }
  const auto mute = since(in.now, later(h.mic_expected_since, h.lane(SourceKind::Mic).last_non_silent));
  // With checks every 2 s and a microphone silent from 0 s, the probe comes at 4 s and diagnoses
  // at 16 s and 36 s. A diagnosis also sets last_mic_check, which holds the plain probe off for 20
  // s.
  if (mute >= 15s && absent_or_older(in.now, h.last_mic_diagnosis, 20s) && h.mic_diagnoses < 15) {
    ++h.mic_diagnoses;
    h.last_mic_diagnosis = in.now;
    h.last_mic_check = in.now;
    return HealthAction::DiagnoseSilentMic;
  }
  // A check made before mic_expected_since concerned an earlier stretch or device, so a newly
  // chosen microphone is probed after 3 s without waiting out the 20 s.
  const bool check_stale = !h.last_mic_check || *h.last_mic_check < h.mic_expected_since ||
                           since(in.now, *h.last_mic_check) >= 20s;
  if (since(in.now, h.mic_expected_since) >= 3s && check_stale) {
    h.last_mic_check = in.now;
    return HealthAction::ProbeMic;
  }
  return HealthAction::Nothing;
}

}  // namespace

HealthAction evaluate(CaptureHealth& h, const HealthInputs& in) {
  if (in.desktop_expected && in.game_lane && in.game && !h.game_fallback_done)
    if (auto action = game_lane_rule(h, in)) return *action;
  if (in.desktop_expected) {
    if (auto action = no_speech_rule(h, in)) return *action;
    if (auto action = desktop_silence_rule(h, in)) return *action;
  }
  return mic_rule(h, in);
}

namespace session_stats {

namespace {
std::mutex g_lock;
std::optional<AudioSessionStats> g_stats;
}  // namespace

// `f` runs with the mutex held, so it must not call update(), read() or reset() itself: std::mutex
// is not recursive.
void update(const std::function<void(AudioSessionStats&)>& f) {
  std::lock_guard g(g_lock);
  if (!g_stats) g_stats.emplace();
  f(*g_stats);
}

AudioSessionStats read() {
  std::lock_guard g(g_lock);
  return g_stats.value_or(AudioSessionStats{});
}

void reset() {
  std::lock_guard g(g_lock);
  g_stats.emplace();
}

}  // namespace session_stats

bool CaptureHealthCheck::due(HealthInstant now) const {
  return !last_check_ || since(now, *last_check_) >= kHealthCheckInterval;
}

HealthAction CaptureHealthCheck::run(HealthInstant now, const HealthReadings& r, const SendHealthCommand& send) {
  last_check_ = now;
  const auto& lanes = health_.lanes;
  // The lane totals are assigned, not added, and cut to whole seconds (1999 ms gives 1). A record
  // zeroed by reset() therefore gets this object's full totals back at the next check.
  session_stats::update([&](AudioSessionStats& s) {
    s.mic_non_silent_s = lanes[0].non_silent_ms / 1000;
    s.mic_speech_s = lanes[0].speech_ms / 1000;
    s.desktop_non_silent_s = lanes[1].non_silent_ms / 1000;
    s.desktop_speech_s = lanes[1].speech_ms / 1000;
    s.game_non_silent_s = lanes[2].non_silent_ms / 1000;
    s.game_speech_s = lanes[2].speech_ms / 1000;
  });
  // Silence from before the game or its lane changed says nothing about the new setup, so the wait
  // starts over. The baseline is shared, so this delays the desktop rules too.
  if (std::pair{r.game_lane, r.game} != last_game_inputs_) {
    last_game_inputs_ = {r.game_lane, r.game};
    health_.baseline = now;
    health_.game_attempts = 0;
  }
  if (r.mic_device != last_mic_device_) {
    last_mic_device_ = r.mic_device;
    health_.mic_expected_since = now;
  }
  HealthInputs in;
  in.now = now;
  in.desktop_expected = !r.desktop_muted && (r.signal_source || r.desktop_device.has_value());
  in.signal_source = r.signal_source;
  in.has_capture_label = r.has_capture_label;
  in.game_lane = r.game_lane;
  in.game = r.game;
  in.mic_expected = !r.mic_muted && r.mic_device.has_value() && !r.mic_on_monitor;
  const HealthAction action = evaluate(health_, in);

  std::optional<HealthCommand> command;
  switch (action) {
    case HealthAction::RebuildGameLaneSilent:
    case HealthAction::RebuildNoSpeechWhileTalking: {
      const bool game = action == HealthAction::RebuildGameLaneSilent;
      log::warn("[CAPTURE-HEALTH] rebuilding desktop capture: {}", game ? "GameLaneSilent" : "NoSpeechWhileTalking");
      session_stats::update([&](AudioSessionStats& s) {
        ++(game ? s.rebuilds_game_lane_silent : s.rebuilds_no_speech_while_talking);
      });
      command = HealthCommand::RebuildDesktop;
      break;
    }
    case HealthAction::FallBackToLoopback:
      log::warn("[CAPTURE-HEALTH] game lane still silent after a rebuild, falling back to device loopback");
      session_stats::update([](AudioSessionStats& s) { ++s.fallbacks; });
      command = HealthCommand::FallBackToLoopback;
      break;
    case HealthAction::ProbeGameLane:
      // No command goes out for this action: the probe's result is the flag that came with the
      // readings. One success clears the failures counted so far.
      health_.game_attempts = r.probe_success ? 0 : health_.game_attempts + 1;
      break;
    case HealthAction::DiagnoseSilentMic:
      log::info("[CAPTURE-HEALTH] microphone {} delivers digital silence, diagnosing", r.mic_device.value_or(""));
      session_stats::update([](AudioSessionStats& s) { ++s.mic_diagnoses; });
      command = HealthCommand::DiagnoseSilentMic;
      break;
    case HealthAction::ProbeMic: command = HealthCommand::ProbeMic; break;
    case HealthAction::Nothing:
    case HealthAction::ReportDesktopSilence: break;
  }
  if (command) {
    // An empty callback counts as a failed delivery. The record and counters have already changed
    // by now, so a lost command is only logged and not repeated at the next check.
    auto sent = send ? send(*command) : std::unexpected(std::string("Audio command channel not initialized"));
    if (!sent) log::warn("[CAPTURE-HEALTH] command not delivered: {}", sent.error());
  }
  return action;
}

}  // namespace kavrel::audio::devices
