// The voice-out set-up's record: the steps of a new run, the weighted overall
// progress, the step changes and the "voice-out-setup" payload.

#include "engine/tts/setup/setup_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavrel::tts::setup {
namespace {

// Sets only what the overall progress is tested on: id, state and bytes. Speed, detail and raw
// keep their defaults.
SetupStep step(StepId id, StepState state, std::uint64_t done = 0, std::uint64_t total = 0) {
  SetupStep s;
  s.id = id;
  s.state = state;
  s.done_bytes = done;
  s.total_bytes = total;
  return s;
}

TEST(VoiceOutSetupSteps, ANewRunStartsWhatIsMissingAndSkipsTheRest) {
  // The last rows fix the order in which the driver step is decided: already installed comes
  // before declined earlier, and that before the package status. So status 6, "installable", gives
  // a pending step only when neither flag is set. The two mask bits act separately, each on its
  // own download step.
  struct Case {
    const char* name;
    unsigned mask;
    bool installed;
    std::uint8_t status;
    const char* status_name;
    bool declined;
    StepState runtime, model, driver;
    std::uint64_t runtime_total, model_total;
    std::optional<std::string> driver_detail;
  } cases[] = {
      {"nothing missing, no package", 0, false, 0, "no_package", false, StepState::Skipped, StepState::Skipped,
       StepState::Skipped, 0, 0, "no_package"},
      {"both missing, installable", kModelMissing | kRuntimeMissing, false, 6, "installable", false,
       StepState::Pending, StepState::Pending, StepState::Pending, kRuntimeBytes, kModelBytes, std::nullopt},
      {"only the model missing, unsigned", kModelMissing, false, 4, "unsigned", false, StepState::Skipped,
       StepState::Pending, StepState::Skipped, 0, kModelBytes, "unsigned"},
      {"only the runtime missing, invalid signature", kRuntimeMissing, false, 5, "invalid_signature", false,
       StepState::Pending, StepState::Skipped, StepState::Skipped, kRuntimeBytes, 0, "invalid_signature"},
      {"declined earlier wins over an installable package", 0, false, 6, "installable", true, StepState::Skipped,
       StepState::Skipped, StepState::Skipped, 0, 0, "declined_earlier"},
      {"declined earlier wins over the status", 0, false, 1, "foreign_package", true, StepState::Skipped,
       StepState::Skipped, StepState::Skipped, 0, 0, "declined_earlier"},
      {"already installed wins over everything", 0, true, 6, "installable", true, StepState::Skipped,
       StepState::Skipped, StepState::Skipped, 0, 0, "already_installed"},
  };
  for (const auto& c : cases) {
    const auto steps = initial_steps(c.mask, c.installed, c.status, c.status_name, c.declined);
    // Fatal, because the lines below index all four steps. Their order is fixed too: other tests
    // reach a step by its position, such as steps[1] for the model.
    ASSERT_EQ(steps.size(), 4u) << c.name;
    EXPECT_EQ(steps[0].id, StepId::Runtime);
    EXPECT_EQ(steps[1].id, StepId::Models);
    EXPECT_EQ(steps[2].id, StepId::Driver);
    EXPECT_EQ(steps[3].id, StepId::Engine);
    EXPECT_EQ(steps[0].state, c.runtime) << c.name;
    EXPECT_EQ(steps[1].state, c.model) << c.name;
    EXPECT_EQ(steps[2].state, c.driver) << c.name;
    // Pending in every row: neither the missing files nor the driver package decides at the start
    // whether the engine step runs.
    EXPECT_EQ(steps[3].state, StepState::Pending) << c.name;
    // A pending download starts with its expected size, so progress has a total before the first
    // transfer; a skipped one starts with 0.
    EXPECT_EQ(steps[0].total_bytes, c.runtime_total) << c.name;
    EXPECT_EQ(steps[1].total_bytes, c.model_total) << c.name;
    EXPECT_EQ(steps[2].detail, c.driver_detail) << c.name;
    for (const auto& s : steps) EXPECT_EQ(s.done_bytes, 0u) << c.name;
  }
}

TEST(VoiceOutSetupSteps, OverallProgressWeighsTheStepsThatAreNotSkipped) {
  using S = StepState;
  const auto skipped = [](StepId id) { return step(id, S::Skipped); };
  // The expected values follow from the weights: runtime 6, model 79, driver 5 and engine 10, with
  // skipped steps left out of the sum. Runtime done, model half down and the others pending gives
  // (6 + 39.5) / 100, so 45.5. A done step counts in full even with 0 of 10 bytes, 9 of 4 bytes
  // counts as 4 of 4, and with every step skipped the result is 100 instead of a division by zero.
  struct Case {
    const char* name;
    std::vector<SetupStep> steps;
    float overall;
  } cases[] = {
      {"only the engine, active", {skipped(StepId::Runtime), skipped(StepId::Models), skipped(StepId::Driver),
                                   step(StepId::Engine, S::Active)}, 0.0f},
      {"only the engine, done", {skipped(StepId::Runtime), skipped(StepId::Models), skipped(StepId::Driver),
                                 step(StepId::Engine, S::Done)}, 100.0f},
      {"every step skipped", {skipped(StepId::Runtime), skipped(StepId::Models), skipped(StepId::Driver),
                              skipped(StepId::Engine)}, 100.0f},
      {"the model a quarter down", {skipped(StepId::Runtime), step(StepId::Models, S::Active, 1, 4),
                                    skipped(StepId::Driver), step(StepId::Engine, S::Pending)},
       79.0f * 0.25f / 89.0f * 100.0f},
      {"runtime done, model half down, driver pending",
       {step(StepId::Runtime, S::Done, 0, 10), step(StepId::Models, S::Active, 5, 10), step(StepId::Driver, S::Pending),
        step(StepId::Engine, S::Pending)},
       (6.0f + 79.0f * 0.5f) / 100.0f * 100.0f},
      {"a failed download counts its bytes", {step(StepId::Runtime, S::Failed, 3, 4), skipped(StepId::Models),
                                              skipped(StepId::Driver), step(StepId::Engine, S::Skipped)},
       75.0f},
      {"more bytes than expected count as all", {skipped(StepId::Runtime), step(StepId::Models, S::Active, 9, 4),
                                                 skipped(StepId::Driver), skipped(StepId::Engine)},
       100.0f},
      {"an active step with no size counts nothing", {step(StepId::Runtime, S::Active, 5, 0), skipped(StepId::Models),
                                                      step(StepId::Driver, S::Done), skipped(StepId::Engine)},
       5.0f / 11.0f * 100.0f},
  };
  for (const auto& c : cases) EXPECT_NEAR(overall_progress(c.steps), c.overall, 1e-3) << c.name;
}

TEST(VoiceOutSetupSteps, StepChangesFollowTheirRules) {
  SetupCell state;
  // Only the model is missing, so its step alone has an expected size; the runtime, driver and
  // engine steps have a total of 0.
  state.record.steps = initial_steps(kModelMissing, false, 0, "no_package", false);

  // A given detail replaces the old one; none keeps it.
  set_step(state, StepId::Models, StepState::Active, "verifying");
  // The call without a detail must leave "verifying" in place, so a caller that wants the detail
  // gone has to clear it by other means.
  set_step(state, StepId::Models, StepState::Active);
  EXPECT_EQ(snapshot(state).steps[1].detail, "verifying");
  // Done fills the bytes from the expected size; a step without a size keeps 0.
  set_step(state, StepId::Models, StepState::Done);
  set_step(state, StepId::Engine, StepState::Done);
  auto snap = snapshot(state);
  EXPECT_EQ(snap.steps[1].done_bytes, kModelBytes);
  EXPECT_EQ(snap.steps[3].done_bytes, 0u);
  // A failure replaces detail and raw and stops the speed.
  update_step(state, StepId::Runtime, [](SetupStep& s) { s.speed_bps = 1234; });
  // The runtime step was skipped until now: fail_step() sets the failed state whatever the state
  // before. The speed of 1234 is set first so that its return to 0 can be seen.
  fail_step(state, StepId::Runtime, "timeout", "runtime/llama-vulkan-tts: too slow");
  // Taken again because a snapshot is a copy and does not follow later changes.
  snap = snapshot(state);
  EXPECT_EQ(snap.steps[0].state, StepState::Failed);
  EXPECT_EQ(snap.steps[0].detail, "timeout");
  EXPECT_EQ(snap.steps[0].raw, "runtime/llama-vulkan-tts: too slow");
  EXPECT_EQ(snap.steps[0].speed_bps, 0u);
}

TEST(VoiceOutSetupSteps, PublishingNumbersEachEventAndSendsNothingWithoutAHost) {
  SetupCell state;
  state.record.steps = initial_steps(0, false, 0, "no_package", false);
  // Set directly, without set_step(), to give the first publish an active engine and so an overall
  // of 0.
  state.record.steps[3].state = StepState::Active;

  // No host: the overall and the sequence still move.
  const auto first = publish(state, {});
  // The number is counted even though nobody receives the event, so the first event a host gets
  // below already carries 2.
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(first.overall, 0.0f);

  std::vector<std::pair<std::string, json::Value>> sent;
  const SetupEmit emit = [&](std::string_view name, const json::Value& payload) {
    sent.emplace_back(std::string(name), payload);
  };
  set_step(state, StepId::Engine, StepState::Done);
  publish(state, emit);
  // Only the second publish had a host, so one event has arrived; the first is not kept and sent
  // later.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "voice-out-setup");
  const auto& p = sent[0].second;
  EXPECT_EQ(p["seq"], 2);
  // Still "idle" although the engine is done and the overall is 100: publishing computes the
  // overall but leaves the phase alone.
  EXPECT_EQ(p["phase"], "idle");
  EXPECT_EQ(p["overall"], 100.0);
  EXPECT_TRUE(p["error"].is_null());
  ASSERT_EQ(p["steps"].size(), 4u);
  // Compared as a whole object, so a key added to or dropped from the payload fails here. An unset
  // `raw` must be there as null, not left out.
  EXPECT_EQ(p["steps"][2], (json::Value{{"id", "driver"},
                                        {"state", "skipped"},
                                        {"done_bytes", 0},
                                        {"total_bytes", 0},
                                        {"speed_bps", 0},
                                        {"detail", "no_package"},
                                        {"raw", nullptr}}));
  EXPECT_EQ(p["steps"][3]["state"], "done");
  EXPECT_TRUE(p["steps"][3]["detail"].is_null());
  // The engine's document names the model step "model", where the application's record says "models".
  EXPECT_EQ(p["steps"][0]["id"], "runtime");
  EXPECT_EQ(p["steps"][1]["id"], "model");
  EXPECT_EQ(ops::voice_setup::status_doc(snapshot(state))["steps"][1]["id"], "models");
  // The detail is added in parentheses only where there is one, so the driver shows "(no_package)"
  // and the other steps their state alone.
  EXPECT_EQ(debug_steps(snapshot(state).steps),
            "[runtime skipped, model skipped, driver skipped (no_package), engine done]");
  // Only publishing moves the number; the snapshots taken in between leave it at 2.
  EXPECT_EQ(snapshot(state).seq, 2u);
}

}  // namespace
}  // namespace kavrel::tts::setup
