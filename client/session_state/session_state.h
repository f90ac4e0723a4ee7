#pragma once
// The application's view of the translation session: idle, preparing or
// running, which audio sources are live, why the state last changed, and a
// sequence number that grows with every change. Transitions come from the
// engine's "session-phase" events; each returns the new snapshot when the
// state changed and nothing when it did not.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::client {

enum class SessionPhase : std::uint8_t { idle, preparing, running };

// "idle", "preparing", "running".
std::string_view phase_word(SessionPhase phase) noexcept;
// "Idle", "Preparing", "Running" (the form in log lines).
std::string_view phase_debug_name(SessionPhase phase) noexcept;

struct ActiveSources {
  bool mic = false;
  bool desktop = false;
  bool operator==(const ActiveSources&) const = default;
};

struct SessionSnapshot {
  SessionPhase phase = SessionPhase::idle;
  ActiveSources sources;
  std::optional<std::string> reason;
  std::uint64_t seq = 0;
};

// {"phase", "activeSources": {"mic", "desktop"}, "reason", "seq"} in that order.
std::string session_state_payload(const SessionSnapshot& snapshot);

// Who hears about sessions that begin and end (session telemetry, the
// message-feedback registry). Unset hooks are skipped.
struct SessionStateHooks {
  std::function<void()> session_began;  // audio started with a source on
  std::function<void()> session_ended;  // idle after audio had started
  std::function<void()> feedback_reset;
};

class SessionStateManager {
 public:
  explicit SessionStateManager(SessionStateHooks hooks = {});

  std::optional<SessionSnapshot> begin_preparing(std::string_view reason);
  std::optional<SessionSnapshot> mark_audio_started(bool mic, bool desktop);
  std::optional<SessionSnapshot> set_idle(std::string_view reason);
  SessionSnapshot snapshot() const;

  // Runs started in this process (one more for every mark_audio_started that
  // changed the state).
  static std::uint64_t run_count() noexcept;

 private:
  SessionSnapshot changed_locked();

  mutable std::mutex mutex_;
  SessionStateHooks hooks_;
  SessionSnapshot state_;
  bool audio_started_ = false;
};

}  // namespace kavrel::client
