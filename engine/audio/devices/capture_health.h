#pragma once
// Capture health: every 2 s the router's tick looks for capture that failed
// without a word (a silent game lane, no desktop speech while the user talks,
// a microphone that delivers only zeros) and decides on at most one action,
// which the tick turns into a log line, a statistics counter and a command to
// the audio capture thread. Also the session's audio statistics.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kavrel::audio::devices {

using HealthClock = std::chrono::steady_clock;
using HealthInstant = HealthClock::time_point;

// What feeds a recognition lane: the microphone, the desktop or a game. It is not a lane
// (the lanes the host pushes to are ops::Lane's); the health checks follow each kind's
// activity apart. The numbers are the router's lane-kind byte.
enum class SourceKind : std::uint8_t { Mic = 0, Desktop = 1, Game = 2 };

// Written by the router's chunk handling.
struct LaneActivity {
  std::uint64_t non_silent_ms = 0;
  std::uint64_t speech_ms = 0;
  std::optional<HealthInstant> last_non_silent;
  std::optional<HealthInstant> last_speech;
};

struct CaptureHealth {
  explicit CaptureHealth(HealthInstant now) : baseline(now), mic_expected_since(now) {}

  HealthInstant baseline;
  HealthInstant mic_expected_since;
  std::optional<HealthInstant> last_game_probe;
  std::optional<HealthInstant> last_desktop_rebuild;
  std::optional<HealthInstant> last_desktop_silence_report;
  std::optional<HealthInstant> last_mic_diagnosis;
  std::optional<HealthInstant> last_mic_check;
  std::array<LaneActivity, 3> lanes;  // by SourceKind
  bool game_rebuild_issued = false;
  std::uint32_t game_attempts = 0;
  std::uint32_t desktop_rebuilds = 0;
  std::uint32_t mic_diagnoses = 0;
  bool game_fallback_done = false;
  bool mic_expected_last = false;

  LaneActivity& lane(SourceKind kind) { return lanes[static_cast<std::size_t>(kind)]; }
  const LaneActivity& lane(SourceKind kind) const { return lanes[static_cast<std::size_t>(kind)]; }
};

struct HealthInputs {
  HealthInstant now;
  bool desktop_expected = false;
  bool signal_source = false;     // desktop silence also counts the game lane and needs the label
  bool has_capture_label = false;
  bool game_lane = false;
  bool game = false;              // a detected game whose snapshot asks for capture
  bool mic_expected = false;
};

// The action codes of one evaluation.
enum class HealthAction : std::uint8_t {
  RebuildGameLaneSilent = 0,
  RebuildNoSpeechWhileTalking = 1,
  Nothing = 2,
  FallBackToLoopback = 4,
  ProbeGameLane = 5,
  ReportDesktopSilence = 6,
  DiagnoseSilentMic = 7,
  ProbeMic = 8,
};

// Decides on one action and updates the record. Pure apart from the record.
HealthAction evaluate(CaptureHealth& health, const HealthInputs& inputs);

// The commands the check sends to the audio capture thread (its command codes).
enum class HealthCommand : std::uint8_t { RebuildDesktop = 3, FallBackToLoopback = 4, DiagnoseSilentMic = 6, ProbeMic = 7 };

// The session's audio statistics (process-wide; zeroed when a session starts).
struct AudioSessionStats {
  std::uint64_t mic_non_silent_s = 0;
  std::uint64_t mic_speech_s = 0;
  std::uint64_t desktop_non_silent_s = 0;
  std::uint64_t desktop_speech_s = 0;
  std::uint64_t game_non_silent_s = 0;
  std::uint64_t game_speech_s = 0;
  std::uint32_t rebuilds_game_lane_silent = 0;
  std::uint32_t rebuilds_no_speech_while_talking = 0;
  std::uint32_t fallbacks = 0;
  std::uint32_t mic_diagnoses = 0;          // silent-microphone diagnoses started
  std::uint32_t mic_voice_elsewhere = 0;    // diagnoses that found the voice on another input
  friend bool operator==(const AudioSessionStats&, const AudioSessionStats&) = default;
};

namespace session_stats {
// Runs `f` on the record under its lock, creating it zeroed when there is none.
void update(const std::function<void(AudioSessionStats&)>& f);
// A copy of the record (zeroed when none exists yet).
AudioSessionStats read();
// Zeroes the record (a session starts).
void reset();
}  // namespace session_stats

// What the tick reads of the capture handle, the mute flags and the gaming-mode manager.
struct HealthReadings {
  bool mic_muted = false;
  bool desktop_muted = false;
  bool signal_source = false;
  bool has_capture_label = false;
  bool game_lane = false;
  bool probe_success = false;
  bool mic_on_monitor = false;
  bool game = false;
  std::optional<std::string> mic_device;
  std::optional<std::string> desktop_device;
};

using SendHealthCommand = std::function<std::expected<void, std::string>(HealthCommand)>;

inline constexpr std::chrono::seconds kHealthCheckInterval{2};

// The tick's side of the check: the record, the inputs it last saw and the 2 s pacing.
class CaptureHealthCheck {
 public:
  explicit CaptureHealthCheck(HealthInstant now) : health_(now) {}

  // Whether 2 s have passed since the last check (or none ran yet).
  bool due(HealthInstant now) const;
  // One check: stores the statistics, prepares the inputs, evaluates and acts. Returns the action.
  HealthAction run(HealthInstant now, const HealthReadings& readings, const SendHealthCommand& send);

  CaptureHealth& record() { return health_; }

 private:
  CaptureHealth health_;
  std::optional<HealthInstant> last_check_;
  std::pair<bool, bool> last_game_inputs_{false, false};
  std::optional<std::string> last_mic_device_;
};

}  // namespace kavrel::audio::devices
