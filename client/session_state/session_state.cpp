/*
 * Keeps the session's phase, active audio sources, reason and change number, and turns engine
 * phase events into changes of that state. apply_session_phase reads an event and calls the
 * matching SessionStateManager method, which updates the state under its mutex and returns a
 * snapshot when something changed, or none for a repeat. A snapshot can then be written as an
 * event payload or a log line. Telemetry and the run counter are handled after the mutex is
 * released.
 */
#include "client/session_state/session_state.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/collection/collector.h"
#include "client/game/gamebar.h"
#include "core/contract/enums.h"
#include "core/json/record.h"

template <>
struct kavrel::json::Describe<kavrel::client::SessionPhase> {
  using E = kavrel::client::SessionPhase;
  static constexpr std::string_view name = "SessionPhase";
  static constexpr std::array words = {word("idle", E::idle), word("preparing", E::preparing),
                                       word("running", E::running)};
};
KAVREL_JSON_DEFINE(kavrel::client::SessionPhase);

template <>
struct kavrel::json::Describe<kavrel::client::SessionStateSnapshot> {
  using T = kavrel::client::SessionStateSnapshot;
  static constexpr std::string_view name = "SessionStateSnapshot";
  static constexpr auto fields = std::tuple{field("phase", &T::phase), field("activeSources", &T::sources),
                                            field("reason", &T::reason), field("seq", &T::seq)};
};
KAVREL_JSON_DEFINE(kavrel::client::SessionStateSnapshot);

namespace kavrel::client {

namespace {
// Shared by every manager in the process; it counts starts, not sessions running now.
std::atomic<std::uint64_t> g_runs{0};

std::string debug_reason(const std::optional<std::string>& reason) {
  if (!reason) return "None";
  // Dumping as JSON adds quotes and escapes, so a line break in a reason cannot split the log
  // line; ready gives Some("ready"). The replace handler avoids the exception that invalid UTF-8
  // would raise.
  return "Some(" + nlohmann::json(*reason).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}
}  // namespace

std::string_view phase_word(SessionPhase phase) noexcept {
  switch (phase) {
    case SessionPhase::idle: return "idle";
    case SessionPhase::preparing: return "preparing";
    case SessionPhase::running: return "running";
  }
  return "idle";
}

std::string_view phase_debug_name(SessionPhase phase) noexcept {
  switch (phase) {
    case SessionPhase::idle: return "Idle";
    case SessionPhase::preparing: return "Preparing";
    case SessionPhase::running: return "Running";
  }
  return "Idle";
}

std::string session_state_payload(const SessionStateSnapshot& s) {
  // Built as a JSON value, so its keys come out in byte order.
  json::Value out = json::to_value(s);
  // A reason is the engine's word; never let a stray byte drop the event.
  return out.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::string session_state_log_line(const SessionStateSnapshot& s) {
  return fmt::format("[SESSION] phase={} sources=ActiveSources {{ mic: {}, desktop: {} }} reason={} seq={}",
                     phase_debug_name(s.phase), s.sources.mic, s.sources.desktop, debug_reason(s.reason), s.seq);
}

SessionStateManager::SessionStateManager(std::shared_ptr<SessionTelemetry> telemetry)
    : telemetry_(std::move(telemetry)) {}

// The caller holds `mutex_`, so the separate load and store cannot lose a number. Call it after
// the other fields are set, since the returned copy is what the caller passes on; after number 4,
// the next change carries 5.
SessionStateSnapshot SessionStateManager::changed_locked() {
  state_.seq = seq_.load(std::memory_order_relaxed) + 1;
  seq_.store(state_.seq, std::memory_order_relaxed);
  return state_;
}

std::optional<SessionStateSnapshot> SessionStateManager::begin_preparing(std::string_view reason) {
  std::lock_guard lock(mutex_);
  const bool same = state_.phase == SessionPhase::preparing && state_.sources == ActiveSources{} && state_.reason &&
                    *state_.reason == reason;
  // Cleared even for a repeat, so update_active_sources ignores sources until audio starts again.
  audio_started_ = false;
  state_.phase = SessionPhase::preparing;
  state_.sources = {};
  state_.reason = std::string(reason);
  if (same) return std::nullopt;
  return changed_locked();
}

std::optional<SessionStateSnapshot> SessionStateManager::mark_audio_started(bool mic, bool desktop) {
  const ActiveSources sources{mic, desktop};
  SessionStateSnapshot out;
  {
    std::lock_guard lock(mutex_);
    const bool same = state_.phase == SessionPhase::running && state_.sources == sources && state_.reason &&
                      *state_.reason == "ready";
    audio_started_ = true;
    gamebar::note_audio_started();
    state_.phase = SessionPhase::running;
    state_.sources = sources;
    state_.reason = "ready";
    // A repeat leaves before the telemetry and run counting below, so one start is not counted
    // twice.
    if (same) return std::nullopt;
    out = changed_locked();
  }
  // A start with neither source still changes the phase, but it is not counted as a run and does
  // not reset the feedback registry.
  if (mic || desktop) {
    if (telemetry_ && telemetry_->enabled()) {
      if (auto summary = telemetry_->begin()) telemetry_->enqueue(*summary);
    }
    g_runs.fetch_add(1, std::memory_order_relaxed);
    collection::feedback_registry::reset();
  }
  return out;
}

std::optional<SessionStateSnapshot> SessionStateManager::update_active_sources(bool mic, bool desktop) {
  std::lock_guard lock(mutex_);
  const ActiveSources sources{mic, desktop};
  // Sources can change only between mark_audio_started and the next begin_preparing or set_idle;
  // the phase and reason stay as they are.
  if (!audio_started_ || state_.sources == sources) return std::nullopt;
  state_.sources = sources;
  return changed_locked();
}

std::optional<SessionStateSnapshot> SessionStateManager::set_idle(std::string_view reason) {
  SessionStateSnapshot out;
  bool had_audio = false;
  {
    std::lock_guard lock(mutex_);
    // A manager that is already idle keeps its earlier reason, even if the new one differs.
    if (state_.phase == SessionPhase::idle) return std::nullopt;
    // Read before it is cleared, because telemetry is told of an end only when audio had started,
    // and is told outside the lock.
    had_audio = audio_started_;
    audio_started_ = false;
    state_.phase = SessionPhase::idle;
    state_.sources = {};
    state_.reason = std::string(reason);
    out = changed_locked();
  }
  if (had_audio && telemetry_) telemetry_->on_session_ended();
  return out;
}

SessionStateSnapshot SessionStateManager::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::uint64_t SessionStateManager::run_count() noexcept { return g_runs.load(std::memory_order_relaxed); }

namespace {
// A missing or non-string member reads as empty text, so a malformed reason does not block the
// phase change.
std::string text_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool flag_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

// The outcome starts with true once the phase word is understood, even when the manager reports no
// change; other payloads give the default outcome.
PhaseOutcome apply_session_phase(SessionStateManager& manager, const json::Value& payload) {
  if (!payload.is_object()) return {};
  auto member = payload.find("phase");
  if (member == payload.end()) return {};
  // The engine's phase word, read as its enumeration ("idle" or {"idle": null}).
  auto phase = json::from_value<ops::SessionPhase>(*member);
  if (!phase) return {};
  switch (*phase) {
    case ops::SessionPhase::Preparing: return {true, manager.begin_preparing(text_member(payload, "reason"))};
    case ops::SessionPhase::Idle: return {true, manager.set_idle(text_member(payload, "reason"))};
    case ops::SessionPhase::AudioStarted: {
      bool mic = false;
      bool desktop = false;
      if (auto sources = payload.find("sources"); sources != payload.end() && sources->is_object()) {
        mic = flag_member(*sources, "mic");
        desktop = flag_member(*sources, "desktop");
      }
      return {true, manager.mark_audio_started(mic, desktop)};
    }
  }
  return {};
}

}  // namespace kavrel::client
