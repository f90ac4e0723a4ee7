#pragma once
// The voice-out set-up's state: one process-wide record of the four steps that
// bring voice out to a usable state (synthesis runtime download, model download,
// virtual-microphone driver, engine warm-up), its phase, the error that ended the
// last run and the number of the last "voice-out-setup" event. Every change is
// made under the record's one lock; a publication copies the record first and
// sends the copy with the lock released.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract/events.h"
#include "core/contract/voice_setup.h"
#include "core/json/value_fwd.h"

namespace kavrel::tts::setup {

inline constexpr std::string_view kSetupEvent = ::kavrel::events::kVoiceOutSetup;
inline constexpr std::string_view kRuntimeResource = "runtime/llama-vulkan-tts";
inline constexpr std::string_view kModelResource = "tts/cosyvoice2-0_5b";
// Expected sizes of the two downloads before the store reports their own.
inline constexpr std::uint64_t kRuntimeBytes = 63963136;
inline constexpr std::uint64_t kModelBytes = 1918894080;

// The published record and its words are the application's too (core/contract/voice_setup.h);
// only the engine's own document names the model step "model".
using ops::voice_setup::SetupStep;
using ops::voice_setup::StepId;
using ops::voice_setup::StepState;
using Phase = ops::voice_setup::SetupPhase;
// A copy of the record.
using SetupSnapshot = ops::voice_setup::SetupState;

// "runtime", "model", "driver", "engine".
std::string_view step_name(StepId id) noexcept;
// "pending", "active", "done", "failed", "skipped".
using ops::voice_setup::state_word;
// "idle", "running", "ready", "failed".
using ops::voice_setup::phase_word;
// "Idle", "Running", "Ready", "Failed".
using ops::voice_setup::phase_title;
// The step's weight in the overall progress: 6, 79, 5, 10.
using ops::voice_setup::step_weight;

// The process-wide record with the flags beside it.
struct SetupCell {
  std::mutex lock;
  // Under `lock`.
  SetupSnapshot record;
  // The last set-up failed: kept equal to `record.phase == Failed` by the run (the
  // automatic start reads it under `lock`).
  bool last_failed = false;
  // A set-up is running; set only by start() with an atomic swap, cleared when the run ends.
  std::atomic<bool> running{false};
  // An automatic run was attempted in this process.
  std::atomic<bool> auto_attempted{false};
  // A driver install failed, was cancelled or found no helper: later runs skip the driver step.
  std::atomic<bool> driver_declined{false};
};

// The engine's one set-up record.
SetupCell& global_state();

// Sends a named event to the host; empty when no host is attached.
using SetupEmit = std::function<void(std::string_view, const json::Value&)>;

// Weighted progress in percent over the steps that are not skipped (pending 0,
// done 1, active and failed done/total capped at 1); 100 when every step is skipped.
using ops::voice_setup::overall_progress;

// A copy of the record, taken under its lock.
SetupSnapshot snapshot(SetupCell& state);
// Recomputes the overall progress, increases the sequence and, when `emit` is not
// empty, sends "voice-out-setup" with a copy of the record. Returns the copy.
SetupSnapshot publish(SetupCell& state, const SetupEmit& emit);
// Sets a step's state; a given detail replaces the old one, none keeps it. Entering
// done copies total_bytes into done_bytes when total_bytes is not 0.
void set_step(SetupCell& state, StepId id, StepState to, std::optional<std::string> detail = std::nullopt);
// The step fails with its detail and raw text; its speed becomes 0.
void fail_step(SetupCell& state, StepId id, std::string detail, std::string raw);
// Runs `change` on the step under the lock (nothing when the run has no such step).
void update_step(SetupCell& state, StepId id, const std::function<void(SetupStep&)>& change);

// Bits of the missing mask.
inline constexpr unsigned kModelMissing = 1u << 0;
inline constexpr unsigned kRuntimeMissing = 1u << 1;

// The step list of a new run. `package_status` is the driver package check's
// status (0 no package ... 6 installable); `status_name` its detail name.
std::vector<SetupStep> initial_steps(unsigned missing_mask, bool driver_installed, std::uint8_t package_status,
                                     std::string_view status_name, bool declined_earlier);

// The "voice-out-setup" payload (also the "voice.setup_status" reply): "phase",
// "steps", "overall", "error", "seq"; absent texts and a non-finite overall are null.
json::Value to_json(const SetupSnapshot& snapshot);
// The step list as the log shows it: "[runtime pending 0/63963136, driver skipped (no_package), ...]".
std::string debug_steps(const std::vector<SetupStep>& steps);

}  // namespace kavrel::tts::setup
