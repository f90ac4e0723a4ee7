#pragma once
// The voice-out set-up's published state: its phase, the four steps of the
// current or last run (synthesis runtime download, voice model download,
// virtual-cable driver, engine warm-up), the weighted overall progress, the
// error that ended the last run and the publication number. Both the engine's
// set-up and the application's send it as the "voice-out-setup" event and
// answer their set-up status with the same document:
//
//   {"phase", "steps": [{"id", "state", "done_bytes", "total_bytes",
//    "speed_bps", "detail", "raw"}], "overall", "error", "seq"}
//
// absent texts and a non-finite overall written as null. The words are those
// of the functions below; the engine's own document names the model step
// "model" (engine/tts/setup/setup_state.h), the application's "models".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/io.h"
#include "core/json/value_fwd.h"

namespace kavrel::ops::voice_setup {

enum class SetupPhase : std::uint8_t { Idle = 0, Running = 1, Ready = 2, Failed = 3 };
enum class StepId : std::uint8_t { Runtime = 0, Models = 1, Driver = 2, Engine = 3 };
enum class StepState : std::uint8_t { Pending = 0, Active = 1, Done = 2, Failed = 3, Skipped = 4 };

// "idle", "running", "ready", "failed".
std::string_view phase_word(SetupPhase phase) noexcept;
// "Idle", "Running", "Ready", "Failed": the phase in log lines.
std::string_view phase_title(SetupPhase phase) noexcept;
// "runtime", "models", "driver", "engine".
std::string_view step_word(StepId id) noexcept;
// "pending", "active", "done", "failed", "skipped".
std::string_view state_word(StepState state) noexcept;
// The step's share of the overall progress: runtime 6, models 79, driver 5, engine 10.
std::uint32_t step_weight(StepId id) noexcept;

struct SetupStep {
  StepId id = StepId::Runtime;
  StepState state = StepState::Pending;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;  // an estimate until the engine reports the real size
  std::uint64_t speed_bps = 0;
  // A short machine-readable reason: why skipped or failed ("no_package", "timeout", ...), or "verifying".
  std::optional<std::string> detail{};
  std::optional<std::string> raw{};  // the full error text of a failed step
  friend bool operator==(const SetupStep&, const SetupStep&) = default;
};

struct SetupState {
  SetupPhase phase = SetupPhase::Idle;
  std::vector<SetupStep> steps;  // the four steps once a run has begun
  float overall = 0;             // percent, 0 to 100
  std::optional<std::string> error;
  std::uint64_t seq = 0;  // publication number; the first publication is 1
  friend bool operator==(const SetupState&, const SetupState&) = default;
};

// Weighted progress in percent over the steps that are not skipped (pending 0,
// done 1, active and failed done/total capped at 1, nothing without a total);
// 100 when every step is skipped.
float overall_progress(const std::vector<SetupStep>& steps);

// The document of the event and of the status reply.
json::Value status_doc(const SetupState& state);

}  // namespace kavrel::ops::voice_setup

KAVREL_JSON_DECLARE(kavrel::ops::voice_setup::SetupPhase);
KAVREL_JSON_DECLARE(kavrel::ops::voice_setup::StepId);
KAVREL_JSON_DECLARE(kavrel::ops::voice_setup::StepState);
KAVREL_JSON_DECLARE(kavrel::ops::voice_setup::SetupStep);
KAVREL_JSON_DECLARE(kavrel::ops::voice_setup::SetupState);
