#include "engine/tts/setup/setup_state.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kavrel::tts::setup {

std::string_view step_name(StepId id) noexcept {
  return id == StepId::Models ? std::string_view("model") : ops::voice_setup::step_word(id);
}

SetupCell& global_state() {
  static SetupCell state;
  return state;
}

SetupSnapshot snapshot(SetupCell& state) {
  std::lock_guard hold(state.lock);
  return state.record;
}

SetupSnapshot publish(SetupCell& state, const SetupEmit& emit) {
  SetupSnapshot copy;
  {
    std::lock_guard hold(state.lock);
    state.record.overall = overall_progress(state.record.steps);
    ++state.record.seq;
    copy = state.record;
  }
  if (emit) emit(kSetupEvent, to_json(copy));
  return copy;
}

void update_step(SetupCell& state, StepId id, const std::function<void(SetupStep&)>& change) {
  std::lock_guard hold(state.lock);
  for (auto& s : state.record.steps)
    if (s.id == id) change(s);
}

void set_step(SetupCell& state, StepId id, StepState to, std::optional<std::string> detail) {
  update_step(state, id, [&](SetupStep& s) {
    s.state = to;
    if (detail) s.detail = std::move(detail);
    if (to == StepState::Done && s.total_bytes != 0) s.done_bytes = s.total_bytes;
  });
}

void fail_step(SetupCell& state, StepId id, std::string detail, std::string raw) {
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
  steps[1].id = StepId::Models;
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

json::Value to_json(const SetupSnapshot& snapshot) {
  json::Value doc = ops::voice_setup::status_doc(snapshot);
  for (std::size_t i = 0; i < snapshot.steps.size(); ++i)
    if (snapshot.steps[i].id == StepId::Models) doc["steps"][i]["id"] = step_name(StepId::Models);
  return doc;
}

std::string debug_steps(const std::vector<SetupStep>& steps) {
  std::string out = "[";
  for (const auto& s : steps) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{} {}", step_name(s.id), state_word(s.state));
    if (s.total_bytes != 0) out += fmt::format(" {}/{}", s.done_bytes, s.total_bytes);
    if (s.detail) out += fmt::format(" ({})", *s.detail);
  }
  return out + "]";
}

}  // namespace kavrel::tts::setup
