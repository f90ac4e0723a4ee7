/*
 * Drives a translation session from start to stop and passes the host's context and game on to the
 * one pipeline kept in a locked slot. start claims the lifecycle, resets the per-session marks,
 * stores the new settings and spawns run_start, so its reply comes before the session is up; stop
 * and stop_for_logout cancel the start, then tear the pipeline down under the slot. The claim
 * number tells stop whether a newer start has overtaken it. Coroutines and spawned tasks hold
 * their own copy of shared_, so the state outlives the controller while they run. host_lock is
 * released before the slot is awaited.
 */
#include "engine/session/controller.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/enums.h"
#include "core/contract/events.h"
#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "engine/host/event_sink.h"
#include "engine/pipeline/pipeline.h"
#include "engine/session/dev_recording.h"
#include "engine/session/host_context.h"
#include "engine/session/start_task.h"

#include "engine/asr/cloud/return_gate.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/rnnlm/lifecycle.h"
#include "engine/game/game_domain.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/session/self_heal.h"
#include "engine/session/tier/lanes.h"
#include "engine/session/tier/warmup_hold.h"
#include "engine/storage/game_id.h"
#include "engine/timeline/timeline.h"

namespace kavrel::session {

namespace R = ops::records;
using json::Value;

SessionController::SessionController(runtime::Runtime& runtime, std::shared_ptr<host::EventSink> sink,
                                     std::shared_ptr<SettingsStore> settings,
                                     std::shared_ptr<pipeline::Pipeline> pipeline, ControllerOptions options,
                                     SessionServices services)
    : shared_(std::make_shared<Shared>(runtime, std::move(settings), std::move(pipeline), options)) {
  shared_->services = std::move(services);
  // Wired during construction, before a start or stop can be called, so no phase change comes
  // ahead of it.
  if (shared_->services.busy) shared_->lifecycle.mirror_busy(shared_->services.busy);
  set_event_sink(std::move(sink));
}

// Only drops this object's hold on shared_; tasks with their own copy keep the state alive until
// they end.
SessionController::~SessionController() = default;

const std::shared_ptr<SettingsStore>& SessionController::settings() const noexcept { return shared_->settings; }
const pipeline::PipelineState& SessionController::lifecycle() const noexcept { return shared_->lifecycle; }

std::shared_ptr<host::EventSink> SessionController::event_sink() const { return shared_->event_sink(); }

// start, stop and stop_for_logout fetch the sink once at their beginning, so a swap during one of
// them reaches only the calls that follow.
void SessionController::set_event_sink(std::shared_ptr<host::EventSink> sink) {
  std::unique_lock w(shared_->sink_lock);
  shared_->sink = std::move(sink);
}

namespace {

// The session's events pass through to the host; a recognition model that proves unusable
// ("asr-model-corrupt") is also handed to self-heal, which downloads it again in the background.
class SelfHealSink final : public host::EventSink {
 public:
  // inner must not be null: both overrides call straight through it.
  SelfHealSink(std::shared_ptr<host::EventSink> inner, self_heal::HealServices services)
      : inner_(std::move(inner)), services_(std::move(services)) {}
  // The host hears of the corrupt model before the repair is asked for, and both get the same
  // payload.
  void emit(std::string_view name, const Value& payload) override {
    inner_->emit(name, payload);
    if (name == events::kAsrModelCorrupt) self_heal::repair_model_dirs(services_, payload);
  }
  // Forwarded so that wrapping the sink does not hide the host's synthesis handle from the
  // session.
  std::shared_ptr<host::SynthesisHandle> synthesis_service() const override { return inner_->synthesis_service(); }

 private:
  std::shared_ptr<host::EventSink> inner_;
  self_heal::HealServices services_;
};

// Runs a step with the engine's pipeline while holding the pipeline slot; skipped without one.
boost::asio::awaitable<void> step_with_pipeline(std::shared_ptr<SessionController::Shared> shared,
                                                tier::PipelineStep step) {
  // The guard lives until step has returned, so step has the pipeline to itself and must not wait
  // for the slot.
  auto slot = co_await shared->slot.lock();
  if (*slot) step(**slot);
}

// The returned function owns a copy of shared and gives each call's coroutine its own, so a step
// under way does not depend on the function staying alive.
tier::WithPipeline pipeline_stepper(std::shared_ptr<SessionController::Shared> shared) {
  return [shared = std::move(shared)](tier::PipelineStep step) { return step_with_pipeline(shared, std::move(step)); };
}

// The RNNLM lifecycle follows the host's game and gaming flag: a game named while gaming (anew,
// or again after gaming was off) is detected, a game that ends is closed, and then the gaming
// flag is applied (off also forgets the game).
// The languages whose selection changed, each once.
std::vector<std::string> follow_game(rnnlm::RnnlmLifecycle& lifecycle, const std::optional<std::string>& old_game,
                                     const std::optional<std::string>& new_game, bool gaming) {
  // Going from game "a" to "b" while gaming only detects "b", with no close for "a". Gaming
  // switched on again for the same game detects it anew, because the lifecycle's own flag is still
  // off at that point.
  std::vector<std::string> changed;
  // Keeps the first occurrence of a language, so one that two steps report is refreshed once.
  auto add = [&changed](std::vector<std::string> more) {
    for (auto& language : more)
      if (std::ranges::find(changed, language) == changed.end()) changed.push_back(std::move(language));
  };
  if (new_game && gaming && (old_game != new_game || !lifecycle.gaming()))
    add(lifecycle.on_game_detected(*new_game));
  else if (!new_game && old_game)
    add(lifecycle.on_game_closed());
  // Has to come last: the detection test above reads the lifecycle's old flag to notice that
  // gaming has come back.
  if (lifecycle.gaming() != gaming) add(lifecycle.on_gaming_mode_changed(gaming));
  return changed;
}

}  // namespace

// A reply of true says that the start task was launched, not that audio is already being
// recognised. A reply of false means another start holds the lifecycle, which is no error; only a
// request without a source is.
boost::asio::awaitable<std::expected<R::StartReply, ops::OpError>> SessionController::start(R::StartArgs args) {
  auto shared = shared_;
  // 2 stands for on and 1 for off; an absent value leaves the flag as it is. It is stored ahead of
  // the checks below, so a rejected or ignored start applies it too.
  if (args.translation_previews) {
    shared->flags->translation_previews.store(*args.translation_previews ? 2 : 1, std::memory_order_release);
  }
  log::info("Starting translation - mic: {}, desktop: {}", args.mic_enabled, args.desktop_enabled);
  // Checked before the claim, so there is no claim to give back.
  if (!args.mic_enabled && !args.desktop_enabled) {
    log::warn("Translation start rejected: no audio source enabled (mic and desktop both off)");
    co_return std::unexpected(ops::OpError::invalid_args(
        "No audio source selected. Enable the microphone or desktop audio before starting."));
  }
  auto sink = shared->event_sink();
  // The gate for concurrent starts: one gets the claim, the others leave below. The events, resets
  // and settings change must stay after it, or a refused start would disturb the session that is
  // already running.
  auto claim = shared->lifecycle.try_begin_init();
  if (!claim) {
    log::info("[LIFECYCLE] start ignored: a start is already in flight or running (state={})",
              pipeline::phase_name(shared->lifecycle.phase()));
    co_return R::StartReply{false};
  }
  emit_session_phase_reason(*sink, "preparing", "start");
  // A new cloud recognition session: its counter moves on, its verdict is stale, and the markers
  // raised once per session may fire again.
  const std::uint64_t epoch = asr::cloud::begin_session_epoch();
  asr::cloud::availability::invalidate_cached_verdict();
  asr::cloud::return_gate::clear_strict_load();
  asr::qwen::model_select::large_mark().store(false, std::memory_order_release);
  tier::cloud_audio_start_marker().store(0, std::memory_order_release);
  // The long warm-up watchdog of this claim.
  if (shared->services.qwen_runtime) {
    // An aliasing pointer: it points at the lifecycle but shares ownership of the whole Shared, so
    // the watchdog can outlive the controller.
    auto lifecycle = std::shared_ptr<const pipeline::PipelineState>(shared, &shared->lifecycle);
    shared->runtime
        .spawn(tier::long_warmup_watchdog(std::move(lifecycle), shared->lifecycle.init_claims(), *claim,
                                          shared->services.qwen_runtime, nullptr, tier::WarmupEnv{}))
        .detach();
  }
  host::emit(*sink, events::kTranslationStarted, Value());
  log::info("Emitted translation-started event");
  // Wake the cloud translation service before the session's first text; nobody waits for it.
  const bool cloud_permitted = shared->services.cloud_mt_warm && shared->services.cloud_mt_warm();

  // Replaced only once the claim is won, so an ignored start does not change the settings of the
  // running session.
  shared->settings->replace(args.settings);
  // The recognition mode and the multi-language switch of the new settings.
  {
    const auto next = shared->settings->current();
    const tier::WithPipeline with_pipeline = pipeline_stepper(shared);
    const tier::EngineLanguages no_engine_languages;
    // A step that set_mode runs through the stepper waits for the slot, so a teardown still
    // holding it delays the start here.
    co_await tier::set_mode(*next, no_engine_languages, with_pipeline);
  }

  StartRequest request;
  // With resources at hand the session gets the wrapping sink, and a corrupt model can be fetched
  // again; without them it gets the host's sink directly.
  if (shared->services.resources) {
    self_heal::HealServices heal;
    heal.resources = shared->services.resources;
    heal.with_pipeline = pipeline_stepper(shared);
    // A plain pointer, so the runtime must outlive the sink built here.
    heal.tasks = &shared->runtime;
    heal.healed = shared->healed;
    request.sink = std::make_shared<SelfHealSink>(sink, std::move(heal));
  } else {
    request.sink = sink;
  }
  request.claim = *claim;
  // Read again after the wait above, so the start task gets the settings in force now, even if
  // they were replaced meanwhile.
  request.settings = shared->settings->current();
  request.mic = args.mic_enabled;
  request.desktop = args.desktop_enabled;
  request.mic_device_id = std::move(args.mic_device_id);
  request.desktop_device_id = std::move(args.desktop_device_id);
  request.transcription_only = args.transcription_only;
  request.cloud_epoch = epoch;
  request.cloud_permitted = cloud_permitted;
  // Detached, with shared and the request handed over by value, so the task needs neither this
  // coroutine nor the controller.
  shared->runtime.spawn(run_start(shared, std::move(request))).detach();
  // Gaming mode's current game gets its content packs synced in the background.
  if (shared->services.sync_game_packs) shared->services.sync_game_packs();
  co_return R::StartReply{true};
}

// Order matters: cancel the start, mark the stop, tell the host, then tear down and settle the
// phase. Say the claim number reads 5 here and a start makes it 6 while this stop waits for the
// slot: 6 differs from 5, the teardown is skipped and the reply says superseded.
boost::asio::awaitable<R::StopReply> SessionController::stop(R::StopArgs args) {
  auto shared = shared_;
  // Answers at once while the teardown goes on in its own task, so the false values do not tell
  // whether the pipeline stopped.
  if (args.sign_out) {
    stop_for_logout();
    co_return R::StopReply{false, false};
  }
  log::info("Stopping translation ({})", args.reason);
  auto sink = shared->event_sink();
  // Read before the first wait, so the number belongs to the session this call was meant to stop.
  const std::uint64_t reference = shared->lifecycle.init_claims();
  // Both only for the claim this stop read: a start that claims meanwhile is newer than the stop.
  shared->lifecycle.fire_init_cancel(reference);
  shared->lifecycle.begin_stop(reference);
  // Without this test an "idle" could reach the host after a newer start's "preparing" and hide
  // it.
  if (shared->lifecycle.init_claims() == reference) emit_session_phase_reason(*sink, "idle", args.reason);
  // Sent ahead of the teardown, which may have to wait for the slot, so the host is not kept
  // waiting.
  host::emit(*sink, events::kTranslationStopped, Value());

  R::StopReply reply;
  {
    // A start task can hold the slot for as long as the start takes, which is why the cancel is
    // fired before this wait.
    auto slot = co_await shared->slot.lock();
    // Compared again under the slot, because a start may have claimed while this call was waiting.
    if (shared->lifecycle.init_claims() == reference) {
      // A running development recording ends with the session.
      if (shared->services.dev_recording) shared->services.dev_recording->auto_stop(slot->get());
      if (*slot) {
        // The copy keeps the pipeline alive for the blocking call. The pipeline itself stays in
        // the slot afterwards, ready for another session.
        auto pipe = *slot;
        auto stop_call = [pipe] { return pipe->stop(); };
        // Run off the coroutine's thread because stopping may block. The slot stays locked over
        // the wait, so nothing else that goes through it touches a half-stopped pipeline.
        auto stopped = co_await runtime::run_blocking(shared->runtime, std::move(stop_call));
        // Two layers of result: the outer one says whether the blocking call ran, the inner one
        // whether the pipeline stopped. With an empty slot neither is reached and stopped remains
        // false.
        if (stopped && *stopped) {
          reply.stopped = true;
        } else {
          log::error("Failed to stop pipeline: {}", stopped ? stopped->error().text() : stopped.error().message);
        }
      }
    } else {
      log::info("stop superseded by a newer start (init claim advanced); skipping pipeline teardown");
      reply.superseded = true;
    }
  }
  if (!reply.superseded) {
    log::info("Pipeline stopped and cleaned up");
    // A start task that was finishing may have set Running after begin_stop above. The claim is
    // unchanged, so it is the session being stopped, and the stop is declared once more.
    if (shared->lifecycle.phase() == pipeline::Phase::Running && shared->lifecycle.init_claims() == reference) {
      emit_session_phase_reason(*sink, "idle", args.reason);
      shared->lifecycle.begin_stop(reference);
    }
  }
  // The slot has been released by now, so others can use the pipeline during the pause.
  co_await runtime::sleep(shared->options.stop_settle);
  // A newer session's stopping belongs to the stop that asked for it.
  shared->lifecycle.finish_stop(reference);
  co_return reply;
}

// Takes no claim number, so it applies to whichever session is current and never steps aside for a
// newer start. It returns after the events; the pipeline is stopped by the spawned task.
void SessionController::stop_for_logout() {
  auto shared = shared_;
  shared->lifecycle.fire_init_cancel();
  shared->lifecycle.begin_stop();
  auto sink = shared->event_sink();
  emit_session_phase_reason(*sink, "idle", "logout");
  host::emit(*sink, events::kTranslationStopped, Value());
  // The same teardown as in stop, without the claim checks, the settling pause or the recording
  // step. A failure to stop the pipeline is only logged, since no caller is left to receive it.
  shared->runtime.spawn([shared, sink]() -> boost::asio::awaitable<void> {
    {
      auto slot = co_await shared->slot.lock();
      if (*slot) {
        auto pipe = *slot;
        auto stop_call = [pipe] { return pipe->stop(); };
        auto stopped = co_await runtime::run_blocking(shared->runtime, std::move(stop_call));
        if (!stopped || !*stopped) {
          log::error("Failed to stop pipeline during logout: {}",
                     stopped ? stopped->error().text() : stopped.error().message);
        }
      }
    }
    // As in stop, covers a start task that reached Running after the stop was declared.
    if (shared->lifecycle.phase() == pipeline::Phase::Running) {
      emit_session_phase_reason(*sink, "idle", "logout");
      shared->lifecycle.begin_stop();
    }
    // Reached after a failed pipeline stop as well, so the failure does not leave the stop
    // unfinished.
    shared->lifecycle.finish_stop();
    log::info("Pipeline stopped during logout");
  }).detach();
}

pipeline::StateSnapshot SessionController::state_snapshot() const { return shared_->lifecycle.snapshot(); }

boost::asio::awaitable<StateReport> SessionController::state() {
  auto shared = shared_;
  StateReport report;
  report.state = shared->lifecycle.snapshot();
  // Never waits for the slot: a start task holds it for as long as the start takes.
  if (auto slot = shared->slot.try_lock()) {
    // The first star reaches the guard inside the optional, the second the shared pointer it
    // protects, which may be empty.
    const auto& pipe = **slot;
    report.active = static_cast<bool>(pipe);
    report.pipeline_ready =
        pipe && (shared->pipeline_ready.load(std::memory_order_acquire) || pipe->has_recognition_engine());
  } else {
    // A busy slot counts as active, whether a start or a teardown holds it; pipeline_ready keeps
    // its default because the pipeline cannot be looked at.
    report.active = true;
  }
  co_return report;
}

// A session is active while its pipeline runs; the engine's one pipeline stays in the slot
// between sessions (preloaded or stopped), and that alone is no session to ask about on quit.
boost::asio::awaitable<bool> SessionController::is_active() {
  auto shared = shared_;
  // Unlike state, this waits for the slot, so an answer asked for during a start arrives only when
  // the start lets go of it.
  auto slot = co_await shared->slot.lock();
  co_return *slot && (*slot)->is_running();
}

boost::asio::awaitable<bool> SessionController::is_pipeline_ready() {
  auto shared = shared_;
  // The flag answers without the slot when it is set; otherwise the call waits until the slot is
  // free and asks the pipeline itself.
  if (shared->pipeline_ready.load(std::memory_order_acquire)) co_return true;
  auto slot = co_await shared->slot.lock();
  co_return *slot && (*slot)->has_recognition_engine();
}

// Like state, never waits for the slot. While it is busy the answer is ready false and loading
// true, and both lane pairs stay empty, so recognizer and hears come out as null; they are null
// without a pipeline too.
boost::asio::awaitable<Value> SessionController::readiness() {
  auto shared = shared_;
  bool ready = false;
  bool loading = false;
  std::optional<std::pair<bool, bool>> loaded_lanes;
  std::optional<std::pair<bool, bool>> hearing_lanes;
  if (auto slot = shared->slot.try_lock()) {
    const auto& pipe = **slot;
    ready = pipe && pipe->has_usable_recognizer(true, true);
    if (pipe) {
      // The two arguments choose the lanes, mic first, and each pair keeps that order for the
      // lookups below.
      loaded_lanes = std::pair{pipe->has_usable_recognizer(true, false), pipe->has_usable_recognizer(false, true)};
      hearing_lanes = std::pair{!pipe->cannot_hear(static_cast<std::uint32_t>(ops::Lane::Mic)),
                                !pipe->cannot_hear(static_cast<std::uint32_t>(ops::Lane::Desktop))};
    }
  } else {
    loading = true;
  }
  const auto settings = shared->settings->current();
  Value out = Value::object();
  out["ready"] = ready;
  out["loading"] = loading;
  // Every model the languages lack, also while another lane can recognise.
  out["missing"] = missing_model_rows(shared->services, *settings);
  // Each lane on its own: its language, whether its model is on disk and whether its recognizer is
  // loaded (known only while nothing holds the pipeline).
  Value lanes = Value::object();
  const std::pair<const char*, const std::string*> lane_languages[] = {
      {"mic", &settings->languages.mic_language}, {"desktop", &settings->languages.desktop_language}};
  for (const auto& [name, language] : lane_languages) {
    // Derived from the missing rows instead of a disk check: with mic "en", desktop "ja" and a
    // missing row for "ja", the mic's model is true and the desktop's false. Lanes that share a
    // language get the same answer.
    bool on_disk = true;
    for (const auto& row : out["missing"]) {
      if (row["language"] == *language) on_disk = false;
    }
    Value lane = Value::object();
    lane["language"] = *language;
    lane["model"] = on_disk;
    // name is a plain character pointer; wrapping it compares the text and not the address. An
    // empty Value is JSON null and means not known.
    lane["recognizer"] = loaded_lanes ? Value(std::string_view(name) == "mic" ? loaded_lanes->first : loaded_lanes->second)
                                      : Value();
    lane["hears"] = hearing_lanes ? Value(std::string_view(name) == "mic" ? hearing_lanes->first : hearing_lanes->second)
                                  : Value();
    lanes[name] = std::move(lane);
  }
  out["lanes"] = std::move(lanes);
  co_return out;
}

boost::asio::awaitable<std::expected<R::ContextReply, ops::OpError>> SessionController::set_context(
    R::ContextArgs args) {
  auto shared = shared_;
  // Check every value before anything changes.
  std::optional<std::optional<std::string>> domain;
  // Three cases: an absent field leaves the domain alone, a present null clears it, and a text is
  // parsed and stored as "category:context".
  if (args.domain) {
    if (*args.domain) {
      auto parts = parse_domain(**args.domain);
      if (!parts) co_return std::unexpected(ops::OpError::invalid_args(std::move(parts.error())));
      domain = std::optional<std::string>(parts->category + ":" + parts->context);
    } else {
      domain = std::optional<std::string>();
    }
  }
  // Null passes this check because it clears the profile; only a given word has to be one of the
  // two.
  if (args.asr_profile && *args.asr_profile && **args.asr_profile != "meeting" && **args.asr_profile != "gaming") {
    co_return std::unexpected(
        ops::OpError::invalid_args("asr_profile `" + **args.asr_profile + "` is not meeting or gaming"));
  }
  bool domain_changed = false;
  bool profile_changed = false;
  HostContext now;
  std::optional<std::string> game;
  {
    // Comparing, storing and copying happen under one lock, so the change flags fit the copy used
    // below. The lock must end before the slot is awaited, since a coroutine may resume on another
    // thread than the one that locked the mutex.
    std::unique_lock w(shared->host_lock);
    if (domain) {
      domain_changed = shared->host_context.domain != *domain;
      shared->host_context.domain = *domain;
    }
    if (args.asr_profile) {
      profile_changed = shared->host_context.asr_profile != *args.asr_profile;
      shared->host_context.asr_profile = *args.asr_profile;
    }
    now = shared->host_context;
    game = shared->host_game.id;
  }
  // Values equal to the stored ones skip the slot, so repeating a context does not wait for a
  // running start.
  if (domain_changed || profile_changed) {
    auto slot = co_await shared->slot.lock();
    if (*slot) {
      // The domain is worked out together with the named game, so the game copied under the lock
      // goes along.
      if (domain_changed) (*slot)->set_domain(to_pipeline_domain(now.domain, game));
      if (profile_changed) (*slot)->switch_profile(asr_profile_for(now, game.has_value()));
    }
  }
  co_return R::ContextReply{now.domain, now.asr_profile};
}

boost::asio::awaitable<std::expected<R::SetGameReply, ops::OpError>> SessionController::set_game(
    R::SetGameArgs args) {
  auto shared = shared_;
  // Checked before the operation lock and before any change, so a refused id leaves the current
  // game in place.
  if (args.id) {
    // The game-identifier check, refused as the operation refusals do ("id: {reason}").
    if (auto reason = game::validate_game_id(*args.id)) {
      co_return std::unexpected(ops::OpError::invalid_args("id: " + *reason));
    }
  }
  // Held to the end, so calls run one after another. Overlapping calls could mix their ended and
  // started notices and follow the wrong old game.
  auto op_guard = co_await shared->game_op.lock();
  HostGame next;
  // When the arguments yield no game, next stays empty, and that is how a game ends.
  if (auto game = game_context(args)) next = HostGame{game->id, game->display_name, game->exe, game->pid, game->manual};
  HostGame old;
  HostContext context;
  {
    std::unique_lock w(shared->host_lock);
    // The old game is taken in the same step that stores the new one, so each change is seen by
    // exactly one call.
    old = std::exchange(shared->host_game, next);
    context = shared->host_context;
  }
  const auto& services = shared->services;
  // Only ids are compared: the same id with another process or name is stored, but not announced
  // again. From "a" to "b", the end of "a" is reported before the start of "b". A manual game gets
  // neither the exited nor the started hook.
  if (old.id != next.id) {
    if (old.id) {
      log::info("[GAMING-MODE] Host game ended: {}", *old.id);
      if (!old.manual && services.gaming_game_exited) services.gaming_game_exited();
    }
    if (next.id) {
      log::info("[GAMING-MODE] Host game: {} ({}{})", next.display_name.value_or(*next.id), *next.id,
                next.manual ? ", manual" : "");
      if (!next.manual && services.gaming_game_started) services.gaming_game_started(next);
    }
    // This guard ends with the block. The language model step below locks the slot again and would
    // wait on itself if it were still held.
    auto slot = co_await shared->slot.lock();
    if (*slot) {
      (*slot)->set_domain(to_pipeline_domain(context.domain, next.id));
      (*slot)->switch_profile(asr_profile_for(context, next.id.has_value()));
    }
  }
  // The exchange returns the previous flag, so a line is logged only when the flag really changes.
  if (shared->gaming.exchange(args.gaming) != args.gaming) {
    if (args.gaming)
      log::info("[GAMING-MODE] Enabled gaming mode (set by the host)");
    else
      log::info("[GAMING-MODE] Disabled gaming mode (set by the host)");
  }
  // Gaming mode itself may have been switched since (the gaming page): it follows the host's flag.
  if (services.gaming_switch) services.gaming_switch(args.gaming);
  if (shared->services.rnnlm) {
    // old.id has to come from the exchange above, since the shared record already holds the new
    // game. The slot is not held here and is taken afterwards only if some language changed.
    const std::vector<std::string> changed = follow_game(*shared->services.rnnlm, old.id, next.id, args.gaming);
    if (!changed.empty()) {
      auto slot = co_await shared->slot.lock();
      if (*slot) (*slot)->refresh_rnnlms(changed);
    }
  }
  // Runs on every accepted call, also when the game is unchanged, and with an empty HostGame when
  // none is named.
  if (shared->services.host_game_named) shared->services.host_game_named(next);
  // The domain now in effect for the named game.
  std::optional<std::string> domain;
  if (next.id) {
    // Uses the context copied when the game was swapped. The reply's domain stays empty when no
    // game is named or none is found for it.
    if (auto chosen = game::domain_for(context.domain, next.id)) domain = chosen->fmt();
  }
  co_return R::SetGameReply{std::move(domain)};
}

boost::asio::awaitable<void> SessionController::with_pipeline(std::function<void(pipeline::Pipeline&)> step) {
  co_await step_with_pipeline(shared_, std::move(step));
}

// Gathers a snapshot: the text and the sink are copied, each under its own lock and never both at
// once. The runtime is a plain pointer, so the context must not outlive it.
tier::TierContext SessionController::tier_context() const {
  tier::TierContext context;
  context.runtime = shared_->services.qwen_runtime;
  context.selector = shared_->services.selector;
  context.settings = shared_->settings;
  context.biasing_text = biasing_text();
  context.resources = shared_->services.resources;
  {
    std::shared_lock r(shared_->sink_lock);
    context.sink = shared_->sink;
  }
  context.tasks = &shared_->runtime;
  return context;
}

std::optional<std::string> SessionController::host_domain() const {
  std::shared_lock r(shared_->host_lock);
  return shared_->host_context.domain;
}

// Returns a copy, because a reference would be read after the lock is gone.
std::string SessionController::biasing_text() const {
  std::lock_guard lock(shared_->biasing_lock);
  return shared_->biasing_text;
}

void SessionController::set_biasing_text(std::string text) {
  std::lock_guard lock(shared_->biasing_lock);
  shared_->biasing_text = std::move(text);
}

const SessionServices& SessionController::services() const noexcept { return shared_->services; }

// Waits for the slot, so during a start it answers late. "asr" is null without a pipeline or when
// the pipeline has nothing to report; the counters do not come from the pipeline and are filled in
// either way, after the slot is released.
boost::asio::awaitable<Value> SessionController::diagnostics() {
  auto shared = shared_;
  Value out = Value::object();
  {
    auto slot = co_await shared->slot.lock();
    std::optional<Value> asr;
    if (*slot) asr = (*slot)->asr_diagnostics();
    out["asr"] = asr ? std::move(*asr) : Value();
  }
  out["asr_drops"] = counters_asr_drops();
  out["capture"] = counters_capture();
  out["lang_mismatch"] = counters_lang_mismatch();
  co_return out;
}

}  // namespace kavrel::session
