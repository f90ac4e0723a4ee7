/*
 * Runs the voice output set-up as a coroutine and keeps its step-by-step state under one mutex.
 * start claims the single run slot and spawns run, which asks the engine what is missing, plans
 * the steps, starts the cable install and hands the downloads to set_up_files. That function loops
 * over download, engine_step and missing_now until nothing is missing or the run fails. State is
 * changed under mu_ and sent out by publish, which takes mu_ itself, so it must be called with the
 * lock released. Whether the run ends failed or ready rests on the shared error text.
 */
#include "client/voice_out/setup.h"
#include "core/contract/events.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "client/engine_client/engine_ops.h"
#include "client/voice_out/status.h"
#include "core/contract/resource_records.h"
#include "core/json/io.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"

namespace kavrel::client::voice_out {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollEvery = 400ms;
constexpr auto kEngineCheckEvery = 500ms;
// A "tts.status" that fails is asked again this many times in all, this far apart.
constexpr int kStatusTries = 3;
constexpr auto kStatusRetryEvery = 250ms;
// Download rounds of one run: the planned one, and one more for files that went missing meanwhile.
constexpr int kDownloadRounds = 2;

// A text member of an object reply, or none.
std::optional<std::string> text_at(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The installer's "code" as a signed 64-bit number; -1 when absent or out of range.
std::int64_t code_of(const json::Value& outcome) {
  const auto found = outcome.find("code");
  if (found == outcome.end()) return -1;
  // Tested before is_number_integer, which is also true for unsigned numbers. A value such as
  // 9223372036854775808, one above the signed maximum, becomes -1 instead of wrapping to a
  // negative code.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? -1
                                                                                         : static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return -1;
}

// Has the same members as the installer's reply that apply_driver_outcome reads, so a failed call
// or a failed task goes through the same branch as a reported failure.
json::Value failed_outcome(std::string detail) {
  return json::Value{{"outcome", "failed"}, {"code", -1}, {"detail", std::move(detail)}};
}

json::Value resource_args(const std::string& id) { return json::Value{{"resource_id", id}}; }

}  // namespace

// Splits the ids on their prefix: "runtime/a" goes to runtime, "b" to models. Entries that are not
// strings are skipped, and the reply's order is kept within each list.
MissingIds MissingIds::from_status(const json::Value& reply) {
  MissingIds out;
  if (!reply.is_object()) return out;
  const auto missing = reply.find("missing");
  if (missing == reply.end() || !missing->is_array()) return out;
  for (const auto& id : *missing) {
    if (!id.is_string()) continue;
    auto text = id.get<std::string>();
    (text.starts_with("runtime/") ? out.runtime : out.models).push_back(std::move(text));
  }
  return out;
}

// The verdict is nested: the reply's "verdict" object has its own "verdict" text. "installable"
// leaves reason empty, which plan takes as leave to install; without a readable reason the result
// is "no_package".
Driver Driver::from_status(const json::Value& reply) {
  Driver out;
  if (!reply.is_object()) {
    out.reason = "no_package";
    return out;
  }
  if (const auto installed = reply.find("installed"); installed != reply.end() && installed->is_boolean()) {
    out.installed = installed->get<bool>();
  }
  const auto verdict = reply.find("verdict");
  const bool object = verdict != reply.end() && verdict->is_object();
  if (object && text_at(*verdict, "verdict") == "installable") return out;
  out.reason = (object ? text_at(*verdict, "reason") : std::nullopt).value_or("no_package");
  return out;
}

namespace setup {

// Works from its arguments alone and touches no shared state. A download with no ids is planned as
// Skipped, and the order of the cable's branches matters: installed wins over declined, and
// declined over the engine's reason. With none of them the cable stays pending and run installs
// it.
std::vector<SetupStep> plan(const MissingIds& missing, const Driver& driver, bool driver_declined) {
  auto download = [](StepId id, bool needed, std::uint64_t estimate) {
    SetupStep step{id};
    if (needed) {
      step.total_bytes = estimate;
    } else {
      step.state = StepState::Skipped;
    }
    return step;
  };
  SetupStep cable{StepId::Driver};
  if (driver.installed) {
    cable.state = StepState::Skipped;
    cable.detail = "already_installed";
  } else if (driver_declined) {
    cable.state = StepState::Skipped;
    cable.detail = "declined_earlier";
  } else if (driver.reason) {
    cable.state = StepState::Skipped;
    cable.detail = driver.reason;
  }
  // This computer's voice that runs on the processor is a download of its own size.
  const bool cpu_voice = missing.models == std::vector<std::string>{std::string(kPiperVoiceId)};
  return {download(StepId::Runtime, !missing.runtime.empty(), kRuntimeEstimate),
          download(StepId::Models, !missing.models.empty(), cpu_voice ? kPiperBytes : kModelsEstimate), std::move(cable),
          SetupStep{StepId::Engine}};
}

}  // namespace setup

// Clears `running` when the task that holds it ends or is dropped unstarted.
struct Setup::RunGuard {
  // Keeps the Setup alive for as long as the task holds the guard, so the destructor can still
  // reach running_. Copying is deleted because a second guard's end would free the run slot too
  // early.
  std::shared_ptr<Setup> setup;
  explicit RunGuard(std::shared_ptr<Setup> s) : setup(std::move(s)) {}
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() { setup->running_.store(false); }
};

SetupState Setup::snapshot() const {
  std::lock_guard held(mu_);
  return state_;
}

// The caller must hold mu_ and go on holding it while it uses the pointer, which points into
// state_.steps and dangles once run replaces that vector.
SetupStep* Setup::find(StepId step) {
  for (SetupStep& s : state_.steps)
    if (s.id == step) return &s;
  return nullptr;
}

void Setup::publish(const Emit& emit) {
  SetupState copy;
  {
    std::lock_guard held(mu_);
    state_.overall = setup::overall_progress(state_.steps);
    // Numbered under the lock, from 1 upwards, so of two copies the one with the higher seq is the
    // newer.
    state_.seq = counter_.fetch_add(1) + 1;
    copy = state_;
  }
  // Sent from the copy after the lock is released, so a receiver that calls snapshot does not
  // deadlock.
  if (emit) emit(::kavrel::events::kVoiceOutSetup, status_doc(copy));
}

void Setup::set_state(StepId step, StepState state, std::optional<std::string> detail) {
  std::lock_guard held(mu_);
  SetupStep* s = find(step);
  if (s == nullptr) return;
  s->state = state;
  // Leaving out the detail keeps the step's earlier one; it does not clear it.
  if (detail) s->detail = std::move(detail);
  // A step with no known size keeps its byte counts.
  if (state == StepState::Done && s->total_bytes > 0) s->done_bytes = s->total_bytes;
}

void Setup::set_failed(StepId step, std::string detail, std::string raw) {
  std::lock_guard held(mu_);
  SetupStep* s = find(step);
  if (s == nullptr) return;
  s->state = StepState::Failed;
  s->detail = std::move(detail);
  s->raw = std::move(raw);
  s->speed_bps = 0;
}

void Setup::sample(StepId step, const json::Value& reply, const Emit& emit) {
  auto read = json::from_value<ops::records::ResourceState>(reply);
  // A reply that does not parse is dropped, and the step keeps its last figures until the next
  // poll.
  if (!read) return;
  bool changed = false;
  {
    std::lock_guard held(mu_);
    SetupStep* s = find(step);
    if (s == nullptr) return;
    if (const auto* downloading = std::get_if<ops::records::StateDownloading>(&*read)) {
      s->done_bytes = downloading->downloaded_bytes;
      // A total of 0 means the size is not known yet, so the planned estimate stays. With an
      // estimate of 1000 and a reply of 200 of 0, the step shows 200 of 1000.
      if (downloading->total_bytes != 0) s->total_bytes = downloading->total_bytes;
      s->speed_bps = downloading->speed_bps;
      s->detail.reset();
      changed = true;
    } else if (std::holds_alternative<ops::records::StateVerifying>(*read)) {
      s->done_bytes = s->total_bytes;
      s->speed_bps = 0;
      s->detail = "verifying";
      changed = true;
    }
  }
  // Outside the block above because publish locks mu_ again. States other than downloading and
  // verifying change nothing and send no event.
  if (changed) publish(emit);
}

void Setup::start(const std::shared_ptr<Setup>& setup, SetupCtx ctx, bool retry, runtime::Runtime& rt) {
  // The exchange tests and claims the slot in one step, so of two simultaneous callers one goes on
  // and the other returns.
  if (setup->running_.exchange(true)) return;
  // Comes after the claim, so a retry that is turned away does not clear the memory of a declined
  // cable under the run in progress.
  if (retry) setup->driver_declined_.store(false);
  // Made before the spawn, so that the slot is freed even when the runtime drops the task without
  // starting it. The task keeps a reference to rt, which must outlive it.
  auto guard = std::make_shared<RunGuard>(setup);
  rt.spawn([guard, ctx = std::move(ctx), retry, &rt]() -> boost::asio::awaitable<void> {
        co_await run(ctx, guard->setup, retry, rt);
      })
      .detach();
}

boost::asio::awaitable<void> Setup::ensure_started(std::shared_ptr<Setup> setup, SetupCtx ctx, runtime::Runtime& rt) {
  {
    std::lock_guard held(setup->mu_);
    // A failed run waits for the player's retry. A finished one is run again when files have gone
    // since (the data folder deleted while the application ran): voice output that is on sets its
    // voice up again itself.
    if (setup->state_.phase == SetupPhase::Running || setup->state_.phase == SetupPhase::Failed) co_return;
  }
  // The cheap checks come first, so the engine is not asked while voice output is off or a run
  // holds the slot.
  if (setup->running_.load() || !ctx.is_enabled || !ctx.is_enabled()) co_return;
  auto asking = ctx.engine->call("tts.status", json::Value::object());
  auto status = co_await std::move(asking);
  // A failed status starts nothing here; the check is simply left to a later call.
  if (!status || MissingIds::from_status(*status).empty()) co_return;
  log::info("[TTS] voice output is on but its files are missing; starting the setup");
  // Another run may have begun while the status was awaited; start then finds the slot taken and
  // does nothing.
  start(setup, std::move(ctx), false, rt);
}

boost::asio::awaitable<std::expected<MissingIds, std::string>> Setup::missing_now(const SetupCtx& ctx) {
  std::string last;
  for (int attempt = 0; attempt < kStatusTries; ++attempt) {
    // No wait before the first try, so three failures cost two pauses, 500 ms, besides the calls
    // themselves.
    if (attempt > 0) co_await runtime::sleep(kStatusRetryEvery);
    auto asking = ctx.engine->call("tts.status", json::Value::object());
    auto status = co_await std::move(asking);
    if (status) co_return MissingIds::from_status(*status);
    last = status.error().message();
    log::warn("[TTS] setup: tts.status failed: {}", last);
  }
  co_return std::unexpected(std::move(last));
}

void Setup::replan_downloads(const MissingIds& missing) {
  // The driver is passed as installed just to satisfy plan. The loop below ignores the cable step,
  // so the outcome it already has is kept.
  const auto fresh = setup::plan(missing, Driver{true, std::nullopt}, false);
  std::lock_guard held(mu_);
  for (const SetupStep& step : fresh) {
    SetupStep* s = find(step.id);
    if (s == nullptr) continue;
    // The engine step is reset whatever is missing, since it runs again each round. A download
    // step is replaced only when the new list needs it, so one that is finished and still complete
    // stays Done.
    if (step.id == StepId::Engine || ((step.id == StepId::Runtime || step.id == StepId::Models) &&
                                      step.state == StepState::Pending))
      *s = step;
  }
}

boost::asio::awaitable<bool> Setup::set_up_files(const SetupCtx& ctx, std::shared_ptr<Setup> setup, MissingIds missing,
                                                 std::optional<runtime::JoinHandle<json::Value>>& installer,
                                                 std::optional<std::string>& error, runtime::Runtime& rt) {
  // The downloads, then the engine's own word that nothing is missing. Files that went missing
  // since the run looked (the data folder deleted meanwhile) are downloaded in a second round;
  // still missing after it, the run fails on their step. Ready is said only after that word.
  bool blocked = false;
  for (int round = 0; !blocked; ++round) {
    // The pairs point into missing, which is replaced at the end of a round, so they are built
    // afresh each time. Runtime comes before models, and its failure leaves the models untried.
    for (auto [step, ids] :
         {std::pair{StepId::Runtime, &missing.runtime}, std::pair{StepId::Models, &missing.models}}) {
      if (blocked) break;
      const auto now = setup->snapshot();
      const bool pending = std::ranges::any_of(
          now.steps, [step](const SetupStep& s) { return s.id == step && s.state == StepState::Pending; });
      // Steps planned as Skipped are passed over, and in the second round so are those that
      // replan_downloads left Done.
      if (!pending) continue;
      auto downloading = download(ctx, setup, step, *ids, error, rt);
      blocked = !co_await std::move(downloading);
    }
    // Joined even when a download failed, so the cable's outcome is still recorded. The reset
    // keeps the second round and run from joining the same handle twice.
    if (installer) {
      auto joining = installer->async_join();
      auto joined = co_await std::move(joining);
      setup->apply_driver_outcome(joined ? *joined : failed_outcome("install task failed"));
      installer.reset();
    }
    if (blocked) break;

    // Run before the check for missing files, so that the check speaks for the state after the
    // engine was switched.
    auto engine = engine_step(ctx, *setup, false, error);
    co_await std::move(engine);
    if (error) break;

    auto confirming = missing_now(ctx);
    auto confirmed = co_await std::move(confirming);
    if (!confirmed) {
      error = fmt::format("the voice files could not be checked: {}", confirmed.error());
      setup->set_failed(StepId::Models, "unchecked", *error);
      break;
    }
    if (confirmed->empty()) break;
    std::vector<std::string> ids = confirmed->runtime;
    ids.insert(ids.end(), confirmed->models.begin(), confirmed->models.end());
    const std::string listed = fmt::format("{}", fmt::join(ids, ", "));
    // With a limit of 2, round 0 gives 1 >= 2 and goes on to replan; round 1 gives 2 >= 2 and
    // fails.
    if (round + 1 >= kDownloadRounds) {
      error = fmt::format("still missing after the set-up: {}", listed);
      log::warn("[TTS] setup: {}", *error);
      // One step carries the failure: runtime when any runtime file is missing, otherwise models.
      // The text lists the ids of both.
      setup->set_failed(confirmed->runtime.empty() ? StepId::Models : StepId::Runtime, "incomplete", *error);
      break;
    }
    log::info("[TTS] setup: missing since the set-up looked: {}; setting them up", listed);
    missing = std::move(*confirmed);
    setup->replan_downloads(missing);
    setup->publish(ctx.emit);
  }
  // True means that no download failed, not that the run succeeded: an engine or check failure
  // returns true with error set.
  co_return !blocked;
}

boost::asio::awaitable<void> Setup::run(SetupCtx ctx, std::shared_ptr<Setup> setup, bool retry,
                                        runtime::Runtime& rt) {
  // An automatic start after a failure just publishes the failed state again; a retry is needed to
  // go further.
  if (!retry && setup->attempted_.load() && setup->snapshot().phase == SetupPhase::Failed) {
    log::info("[TTS] setup not re-run automatically after a failure");
    setup->publish(ctx.emit);
    co_return;
  }
  setup->attempted_.store(true);

  // A status that could not be read says nothing of the files: it is not "nothing missing".
  auto checking = missing_now(ctx);
  auto checked = co_await std::move(checking);
  // Empty when the check failed, so both downloads are planned as Skipped. The checked test below
  // then marks the models step as failed.
  MissingIds missing = checked.value_or(MissingIds{});
  auto asking_driver = ctx.engine->call("voice.driver_status", json::Value::object());
  auto driver_status = co_await std::move(asking_driver);
  // Stands when the driver call fails: the cable is skipped as "no_package" and the run goes on
  // without it.
  Driver driver{false, std::string("no_package")};
  if (driver_status) driver = Driver::from_status(*driver_status);

  {
    // Phase, steps and error change under one lock, so a snapshot does not show the new phase with
    // the last run's steps.
    std::lock_guard held(setup->mu_);
    setup->state_.phase = SetupPhase::Running;
    setup->state_.steps = setup::plan(missing, driver, setup->driver_declined_.load());
    setup->state_.error.reset();
  }
  setup->publish(ctx.emit);

  std::optional<std::string> error;
  bool blocked = false;
  if (!checked) {
    error = fmt::format("the voice files could not be checked: {}", checked.error());
    setup->set_failed(StepId::Models, "unchecked", *error);
    setup->publish(ctx.emit);
    blocked = true;
  }

  // The cable is loaded alongside the downloads.
  std::optional<runtime::JoinHandle<json::Value>> installer;
  const auto planned = setup->snapshot().steps;
  // Also runs after a failed file check, since the cable does not depend on the voice files.
  if (std::ranges::any_of(planned, [](const SetupStep& s) { return s.id == StepId::Driver && s.state == StepState::Pending; })) {
    setup->set_state(StepId::Driver, StepState::Active);
    setup->publish(ctx.emit);
    installer = rt.spawn([engine = ctx.engine]() -> boost::asio::awaitable<json::Value> {
      auto installing = engine->call("voice.install_driver", json::Value::object());
      auto outcome = co_await std::move(installing);
      if (!outcome) co_return failed_outcome(outcome.error().message());
      co_return std::move(*outcome);
    });
  }

  if (!blocked) {
    auto setting_up = set_up_files(ctx, setup, std::move(missing), installer, error, rt);
    blocked = !co_await std::move(setting_up);
  }
  // Still set only when the file check failed and set_up_files was not called; otherwise that
  // function has joined and cleared it.
  if (installer) {
    auto joining = installer->async_join();
    auto joined = co_await std::move(joining);
    setup->apply_driver_outcome(joined ? *joined : failed_outcome("install task failed"));
  }
  if (blocked) {
    auto skipping = engine_step(ctx, *setup, true, error);
    co_await std::move(skipping);
  }

  // The cable's outcome does not touch error, so a run whose cable failed or was declined can
  // still end Ready.
  SetupPhase phase = error ? SetupPhase::Failed : SetupPhase::Ready;
  {
    std::lock_guard held(setup->mu_);
    setup->state_.phase = phase;
    setup->state_.error = error;
  }
  setup->publish(ctx.emit);
  log::info("[TTS] setup finished: {}", phase_title(phase));
}

boost::asio::awaitable<bool> Setup::download(const SetupCtx& ctx, std::shared_ptr<Setup> setup, StepId step,
                                             std::vector<std::string> ids, std::optional<std::string>& error,
                                             runtime::Runtime& rt) {
  setup->set_state(step, StepState::Active);
  setup->publish(ctx.emit);
  for (const std::string& id : ids) {
    // One poller for each resource feeds the step's progress while the acquire call below is
    // pending. It sleeps before its first question, so a resource that is there within 400 ms
    // normally shows no progress of its own.
    auto poller = rt.spawn([engine = ctx.engine, emit = ctx.emit, setup, step,
                            id](runtime::CancellationToken token) -> boost::asio::awaitable<void> {
      for (;;) {
        auto sleeping = runtime::sleep(kPollEvery, token);
        if (!co_await std::move(sleeping)) co_return;
        auto asking = engine->call("resource.state", resource_args(id));
        auto state = co_await std::move(asking);
        // A poll that was in flight when the download ended is not applied.
        if (token.is_cancelled()) co_return;
        if (state) setup->sample(step, *state, emit);
      }
    });
    auto acquiring = ctx.engine->call("resource.acquire", resource_args(id));
    auto acquired = co_await std::move(acquiring);
    // Stopped before the result is looked at, on success and failure alike, so that a late sample
    // does not overwrite the step's final state.
    poller.abort();
    if (!acquired) {
      const json::Value* detail = acquired.error().detail();
      // The engine's own token, when it sends one, becomes the step's detail; the full message
      // goes to raw and to the run's error.
      const std::string token =
          (detail != nullptr ? text_at(*detail, "ui_token") : std::nullopt).value_or("download_failed");
      std::string raw = fmt::format("{}: {}", id, acquired.error().message());
      log::warn("[TTS] setup: {} failed ({})", id, token);
      setup->set_failed(step, token, raw);
      setup->publish(ctx.emit);
      error = std::move(raw);
      co_return false;
    }
  }
  {
    // Written out here instead of calling set_state, which would leave a detail such as
    // "verifying" and the last speed on the finished step.
    std::lock_guard held(setup->mu_);
    if (SetupStep* s = setup->find(step)) {
      s->state = StepState::Done;
      if (s->total_bytes > 0) s->done_bytes = s->total_bytes;
      s->detail.reset();
      s->speed_bps = 0;
    }
  }
  setup->publish(ctx.emit);
  co_return true;
}

// Turns the installer's words into a step state; a reply without an outcome counts as "failed".
// Cancelled, helper_missing and failed installs are remembered as declined, so later runs skip the
// cable until a retry clears that. Refused and uninstalled are not remembered.
void Setup::apply_driver_outcome(const json::Value& outcome) {
  const std::string name = text_at(outcome, "outcome").value_or("failed");
  log::info("[TTS] setup: driver outcome {}", name);
  if (name == "installed" || name == "already_installed") {
    set_state(StepId::Driver, StepState::Done);
  } else if (name == "refused") {
    set_state(StepId::Driver, StepState::Skipped, text_at(outcome, "reason").value_or("no_package"));
  } else if (name == "uninstalled") {
    set_state(StepId::Driver, StepState::Skipped, "uninstalled");
  } else if (name == "cancelled" || name == "helper_missing") {
    set_state(StepId::Driver, StepState::Failed, name);
    driver_declined_.store(true);
  } else {
    // A failed call with the text "no reply" reads "exit -1: no reply".
    set_failed(StepId::Driver, "failed",
               fmt::format("exit {}: {}", code_of(outcome), text_at(outcome, "detail").value_or("")));
    driver_declined_.store(true);
  }
}

// Sets the step's final state without publishing it; it goes out with the caller's next publish.
// Voice output being switched off ends the step as Skipped and leaves error unset, so that alone
// does not fail the run.
boost::asio::awaitable<void> Setup::engine_step(const SetupCtx& ctx, Setup& setup, bool blocked,
                                                std::optional<std::string>& error) {
  if (blocked) {
    setup.set_state(StepId::Engine, StepState::Skipped, "blocked");
    co_return;
  }
  setup.set_state(StepId::Engine, StepState::Active);
  setup.publish(ctx.emit);
  {
    auto locking = ctx.engine_gate->lock();
    auto permit = co_await std::move(locking);
    // Asked once the gate is held, because voice output may have been switched off during the wait
    // for it.
    if (!ctx.is_enabled()) {
      setup.set_state(StepId::Engine, StepState::Skipped, "disabled");
      co_return;
    }
    auto switching = ctx.engine->call("tts.set_residency", json::Value{{"mode", "session"}});
    (void)co_await std::move(switching);
  }
  // Without a session there is no load to wait for, so the step is done as soon as the switch call
  // returns.
  if (!ctx.session_active()) {
    setup.set_state(StepId::Engine, StepState::Done);
    co_return;
  }
  // Counted from after the gate and the switch, so time spent waiting for those does not use up
  // the limit.
  const auto deadline = std::chrono::steady_clock::now() + setup.engine_ready_limit_;
  for (;;) {
    co_await runtime::sleep(kEngineCheckEvery);
    if (!ctx.is_enabled()) {
      setup.set_state(StepId::Engine, StepState::Skipped, "disabled");
      co_return;
    }
    auto asking = ctx.engine->call("tts.status", json::Value::object());
    auto status = co_await std::move(asking);
    // A failed status call gives no state, matches neither test below and is simply asked again
    // until the deadline.
    const auto state = status ? text_at(*status, "state") : std::nullopt;
    if (state == "failed") {
      error = "voice engine failed to load";
      setup.set_failed(StepId::Engine, "engine_failed", *error);
      co_return;
    }
    if (state == "warm" || state == "hot") {
      setup.set_state(StepId::Engine, StepState::Done);
      co_return;
    }
    // Checked after the status, so an engine found warm on the last look still counts as ready. At
    // 500 ms a look, the default 120 seconds allow about 240 looks at most.
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "voice engine did not become ready in time";
      setup.set_failed(StepId::Engine, "timeout", *error);
      co_return;
    }
  }
}

}  // namespace kavrel::client::voice_out
