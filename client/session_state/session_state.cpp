#include "client/session_state/session_state.h"

#include <atomic>

#include <nlohmann/json.hpp>

namespace kavrel::client {

namespace {
std::atomic<std::uint64_t> g_runs{0};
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

std::string session_state_payload(const SessionSnapshot& s) {
  // nlohmann's ordered_json keeps the declared member order.
  nlohmann::ordered_json out;
  out["phase"] = phase_word(s.phase);
  out["activeSources"] = {{"mic", s.sources.mic}, {"desktop", s.sources.desktop}};
  out["reason"] = s.reason ? nlohmann::ordered_json(*s.reason) : nlohmann::ordered_json(nullptr);
  out["seq"] = s.seq;
  return out.dump();
}

SessionStateManager::SessionStateManager(SessionStateHooks hooks) : hooks_(std::move(hooks)) {}

SessionSnapshot SessionStateManager::changed_locked() {
  ++state_.seq;
  return state_;
}

std::optional<SessionSnapshot> SessionStateManager::begin_preparing(std::string_view reason) {
  std::lock_guard lock(mutex_);
  bool same = state_.phase == SessionPhase::preparing && state_.sources == ActiveSources{} && state_.reason &&
              *state_.reason == reason;
  audio_started_ = false;
  if (same) return std::nullopt;
  state_.phase = SessionPhase::preparing;
  state_.sources = {};
  state_.reason = std::string(reason);
  return changed_locked();
}

std::optional<SessionSnapshot> SessionStateManager::mark_audio_started(bool mic, bool desktop) {
  SessionSnapshot out;
  {
    std::lock_guard lock(mutex_);
    ActiveSources sources{mic, desktop};
    bool same = state_.phase == SessionPhase::running && state_.sources == sources && audio_started_ &&
                state_.reason && *state_.reason == "ready";
    if (same) return std::nullopt;
    state_.phase = SessionPhase::running;
    state_.sources = sources;
    state_.reason = "ready";
    audio_started_ = true;
    out = changed_locked();
  }
  g_runs.fetch_add(1, std::memory_order_relaxed);
  if (mic || desktop) {
    if (hooks_.session_began) hooks_.session_began();
    if (hooks_.feedback_reset) hooks_.feedback_reset();
  }
  return out;
}

std::optional<SessionSnapshot> SessionStateManager::set_idle(std::string_view reason) {
  SessionSnapshot out;
  bool had_audio = false;
  {
    std::lock_guard lock(mutex_);
    if (state_.phase == SessionPhase::idle) return std::nullopt;
    had_audio = audio_started_;
    state_.phase = SessionPhase::idle;
    state_.sources = {};
    state_.reason = std::string(reason);
    audio_started_ = false;
    out = changed_locked();
  }
  if (had_audio && hooks_.session_ended) hooks_.session_ended();
  return out;
}

SessionSnapshot SessionStateManager::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::uint64_t SessionStateManager::run_count() noexcept { return g_runs.load(std::memory_order_relaxed); }

}  // namespace kavrel::client
