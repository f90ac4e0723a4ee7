#pragma once
// The application's view of the translation session: idle, preparing or
// running, which audio sources are live, why the state last changed, and a
// sequence number that grows with every change. Transitions come from the
// engine's "session-phase" events and the mute command; each returns the new
// state when something changed and nothing when it did not, and its caller
// publishes that state as "session-state-changed".

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/contract/audio_records.h"
#include "core/json/io.h"

namespace kavrel::client {

using ops::records::ActiveSources;

enum class SessionPhase : std::uint8_t { idle, preparing, running };

// "idle", "preparing", "running".
std::string_view phase_word(SessionPhase phase) noexcept;
// "Idle", "Preparing", "Running" (the form in log lines).
std::string_view phase_debug_name(SessionPhase phase) noexcept;

struct SessionStateSnapshot {
  SessionPhase phase = SessionPhase::idle;
  ActiveSources sources;
  std::optional<std::string> reason;
  std::uint64_t seq = 0;

  friend bool operator==(const SessionStateSnapshot&, const SessionStateSnapshot&) = default;
};

// {"activeSources": {"desktop", "mic"}, "phase", "reason", "seq"}: built as a
// JSON value, so the keys come in byte order; a missing reason is null.
std::string session_state_payload(const SessionStateSnapshot& snapshot);
// The INFO line its publishers log:
// "[SESSION] phase=Running sources=ActiveSources { mic: true, desktop: false } reason=Some(\"ready\") seq=3".
std::string session_state_log_line(const SessionStateSnapshot& snapshot);

// Session telemetry as the manager drives it. Without one (the default) no
// telemetry session is opened or closed.
class SessionTelemetry {
 public:
  virtual ~SessionTelemetry() = default;
  // Set up and enabled: only then does a started run open a session.
  virtual bool enabled() const = 0;
  // Opens a new session; answers the summary of one that was still open.
  virtual std::optional<json::Value> begin() = 0;
  // Queues a summary (within the daily cap).
  virtual void enqueue(const json::Value& summary) = 0;
  // Closes the open session, if any, and queues its summary.
  virtual void on_session_ended() = 0;
};

class SessionStateManager {
 public:
  explicit SessionStateManager(std::shared_ptr<SessionTelemetry> telemetry = nullptr);

  std::optional<SessionStateSnapshot> begin_preparing(std::string_view reason);
  std::optional<SessionStateSnapshot> mark_audio_started(bool mic, bool desktop);
  // Only while audio has started; otherwise nothing changes.
  std::optional<SessionStateSnapshot> update_active_sources(bool mic, bool desktop);
  std::optional<SessionStateSnapshot> set_idle(std::string_view reason);
  SessionStateSnapshot snapshot() const;

  // Runs started in this process: one more for every mark_audio_started that
  // changed the state with a source on.
  static std::uint64_t run_count() noexcept;

 private:
  // Takes the next sequence number (lock held) and copies the state.
  SessionStateSnapshot changed_locked();

  const std::shared_ptr<SessionTelemetry> telemetry_;
  mutable std::mutex mutex_;
  SessionStateSnapshot state_;
  bool audio_started_ = false;
  std::atomic<std::uint64_t> seq_{0};
};

// The engine's "session-phase" payload applied to the manager:
//   {"phase": "preparing", "reason"?}          -> begin_preparing(reason or "")
//   {"phase": "audio_started", "sources"?: {"mic"?, "desktop"?}} -> mark_audio_started
//   {"phase": "idle", "reason"?}               -> set_idle(reason or "")
// A reason that is not a string reads as "", a flag that is not a boolean as
// false. Anything else is an unknown payload: nothing changes.
struct PhaseOutcome {
  bool known = false;
  std::optional<SessionStateSnapshot> changed;
};
PhaseOutcome apply_session_phase(SessionStateManager& manager, const json::Value& payload);

}  // namespace kavrel::client

KAVREL_JSON_DECLARE(kavrel::client::SessionPhase);
KAVREL_JSON_DECLARE(kavrel::client::SessionStateSnapshot);
