#include "engine/tts/setup/setup_state.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kavrel::tts::setup {

std::string_view step_name(StepId id) noexcept {
  switch (id) {
    case StepId::Runtime: return "runtime";
    case StepId::Model: return "model";
    case StepId::Driver: return "driver";
    case StepId::Engine: return "engine";
  }
  return "engine";
}

std::string_view state_name(StepState state) noexcept {
  switch (state) {
    case StepState::Pending: return "pending";
    case StepState::Active: return "active";
    case StepState::Done: return "done";
    case StepState::Failed: return "failed";
    case StepState::Skipped: return "skipped";
  }
  return "pending";
}

std::string_view phase_name(Phase phase) noexcept {
  switch (phase) {
    case Phase::Idle: return "idle";
    case Phase::Running: return "running";
    case Phase::Ready: return "ready";
    case Phase::Failed: return "failed";
  }
  return "idle";
}

std::string_view phase_debug_name(Phase phase) noexcept {
  switch (phase) {
    case Phase::Idle: return "Idle";
    case Phase::Running: return "Running";
    case Phase::Ready: return "Ready";
    case Phase::Failed: return "Failed";
  }
  return "Idle";
}

unsigned step_weight(StepId id) noexcept {
  switch (id) {
    case StepId::Runtime: return 6;
    case StepId::Model: return 79;
    case StepId::Driver: return 5;
    case StepId::Engine: return 10;
  }
  return 0;
}

SetupState& global_state() {
  static SetupState state;
  return state;
}

float overall_progress(const std::vector<SetupStep>& steps) {
  double weighted = 0.0, weights = 0.0;
  for (const auto& s : steps) {
    if (s.state == StepState::Skipped) continue;
    const double w = step_weight(s.id);
    double fraction = 0.0;
    switch (s.state) {
      case StepState::Pending: fraction = 0.0; break;
      case StepState::Done: fraction = 1.0; break;
      case StepState::Active:
      case StepState::Failed:
        fraction = s.total_bytes == 0
                       ? 0.0
                       : std::min(1.0, static_cast<double>(s.done_bytes) / static_cast<double>(s.total_bytes));
        break;
      case StepState::Skipped: break;
    }
    weighted += w * fraction;
    weights += w;
  }
  if (weights == 0.0) return 100.0f;
  return static_cast<float>(std::clamp(weighted / weights * 100.0, 0.0, 100.0));
}

SetupSnapshot snapshot(SetupState& state) {
  std::lock_guard hold(state.lock);
  return state.record;
}

SetupSnapshot publish(SetupState& state, const SetupEmit& emit) {
  SetupSnapshot copy;
  {
    std::lock_guard hold(state.lock);
    state.record.overall = overall_progress(state.record.steps);
    ++state.record.sequence;
    copy = state.record;
  }
  if (emit) emit(kSetupEvent, to_json(copy));
  return copy;
}

void update_step(SetupState& state, StepId id, const std::function<void(SetupStep&)>& change) {
  std::lock_guard hold(state.lock);
  for (auto& s : state.record.steps)
    if (s.id == id) change(s);
}

void set_step(SetupState& state, StepId id, StepState to, std::optional<std::string> detail) {
  update_step(state, id, [&](SetupStep& s) {
    s.state = to;
    if (detail) s.detail = std::move(detail);
    if (to == StepState::Done && s.total_bytes != 0) s.done_bytes = s.total_bytes;
  });
}

void fail_step(SetupState& state, StepId id, std::string detail, std::string raw) {
  update_step(state, id, [&](SetupStep& s) {
    s.state = StepState::Failed;
    s.detail = std::move(detail);
    s.raw = std::move(raw);
    s.speed_bps = 0;
  });
}

std::vector<SetupStep> initial_steps(unsigned missing_mask, bool driver_installed, std::uint8_t package_status,
                                     std::string_view status_name, bool declined_earlier) {
  std::vector<SetupStep> steps(4);
  steps[0].id = StepId::Runtime;
  steps[1].id = StepId::Model;
  steps[2].id = StepId::Driver;
  steps[3].id = StepId::Engine;
  if (missing_mask & kRuntimeMissing) {
    steps[0].total_bytes = kRuntimeBytes;
  } else {
    steps[0].state = StepState::Skipped;
  }
  if (missing_mask & kModelMissing) {
    steps[1].total_bytes = kModelBytes;
  } else {
    steps[1].state = StepState::Skipped;
  }
  auto& driver = steps[2];
  if (driver_installed) {
    driver.state = StepState::Skipped;
    driver.detail = "already_installed";
  } else if (declined_earlier) {
    driver.state = StepState::Skipped;
    driver.detail = "declined_earlier";
  } else if (package_status <= 5) {
    driver.state = StepState::Skipped;
    driver.detail = std::string(status_name);
  }
  return steps;
}

namespace {

json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

json::Value to_json(const SetupSnapshot& snapshot) {
  json::Value steps = json::Value::array();
  for (const auto& s : snapshot.steps) {
    steps.push_back({{"id", step_name(s.id)},
                     {"state", state_name(s.state)},
                     {"done_bytes", s.done_bytes},
                     {"total_bytes", s.total_bytes},
                     {"speed_bps", s.speed_bps},
                     {"detail", text_or_null(s.detail)},
                     {"raw", text_or_null(s.raw)}});
  }
  return {{"phase", phase_name(snapshot.phase)},
          {"steps", std::move(steps)},
          {"overall", snapshot.overall},
          {"error", text_or_null(snapshot.error)},
          {"seq", snapshot.sequence}};
}

std::string debug_steps(const std::vector<SetupStep>& steps) {
  std::string out = "[";
  for (const auto& s : steps) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{} {}", step_name(s.id), state_name(s.state));
    if (s.total_bytes != 0) out += fmt::format(" {}/{}", s.done_bytes, s.total_bytes);
    if (s.detail) out += fmt::format(" ({})", *s.detail);
  }
  return out + "]";
}

}  // namespace kavrel::tts::setup
