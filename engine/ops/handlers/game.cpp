// "game." (and the "npc." names the dispatcher maps onto it): gaming mode's settings and
// switch, the engine's own game detection with the game pinned by hand, the known games,
// the game context and the gaming-status scan.
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/contract/game_records.h"
#include "core/contract/seen_games.h"
#include "core/contract/shared.h"
#include "core/json/op_reply.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/asr/rnnlm/lifecycle.h"
#include "engine/engine.h"
#include "engine/game/background.h"
#include "engine/game/detection_service.h"
#include "engine/game/game_reactions.h"
#include "engine/game/game_change.h"
#include "engine/game/game_wiring.h"
#include "engine/game/gaming_mode.h"
#include "engine/game/gaming_services.h"
#include "engine/host/event_sink.h"
#include "engine/ops/args.h"
#include "engine/resources/resource_manager.h"
#include "engine/voice_profile/lifecycle.h"
#include "engine/ops/handlers/handlers.h"
#include "engine/pipeline/pipeline.h"
#include "engine/session/controller.h"

namespace kavrel::ops::gaming {

namespace {

using boost::asio::awaitable;
using json::Value;
namespace detect = ::kavrel::game::detection;
namespace r = ops::records;

constexpr std::uint64_t kPollIntervalMs = 3000;
constexpr Domain kDomain{"game.", {}, "gaming mode"};

// Shared by the operations that cannot do without a detection service: stopping it and pinning a
// game.
OpError not_running() { return OpError::not_ready("game detection is not running"); }

::kavrel::game::GamingContext* context_of(const engine::Engine& engine) { return engine.gaming_context().get(); }

// Copies the pointer out under detection_lock, so a caller can go on using the service after the
// lock is released. The result is null when no service has been created, and each caller handles
// that case itself.
std::shared_ptr<detect::GameDetectionService> service_of(::kavrel::game::GamingContext& ctx) {
  std::lock_guard guard(ctx.detection_lock);
  return ctx.detection;
}

// A missing layer counts as off. The flag is atomic, so this needs no state_lock and can be called
// from places that hold other locks.
bool gaming_mode_on(const ::kavrel::game::GamingServices* g) {
  return g && g->gaming && g->gaming->state().gaming_mode_on.load(std::memory_order_acquire);
}
bool gaming_mode_on(const engine::Engine& engine) { return gaming_mode_on(engine.gaming().get()); }

// The three settings are read under one lock, so a concurrent change cannot leave a mixture of old
// and new values in the reply.
r::GameUiSettings ui_settings(::kavrel::game::GamingContext& ctx) {
  std::lock_guard guard(ctx.settings_lock);
  return {ctx.auto_activation ? ActivationMode::Auto : ActivationMode::Manual, ctx.auto_download, ctx.manual_enabled};
}

// Takes the game from the detection service when there is one, which includes a stopped service
// since stopping keeps it in its slot. Otherwise it falls back on gaming mode's own state, and
// with neither the game fields keep their defaults. It takes detection_lock, state_lock and
// settings_lock one after another, not nested.
r::NpcState npc_state(const ::kavrel::game::GamingServices* g, ::kavrel::game::GamingContext& ctx) {
  r::NpcState s;
  // A game the host named as picked by hand counts as the manual game when none was pinned here.
  const auto host_game = ctx.host_named_game();
  const bool host_manual = host_game.id.has_value() && host_game.manual;
  if (auto service = service_of(ctx)) {
    const auto status = service->status();
    if (status.current) s.current_game_id = status.current->game_id;
    s.is_game_running = status.current.has_value();
    s.manual_override = status.manual_override;
  } else if (g && g->gaming) {
    // One shared lock covers both reads, so the id and the running flag describe the same moment.
    std::shared_lock lock(g->gaming->state_lock());
    s.current_game_id = g->gaming->current_game_id();
    s.is_game_running = g->gaming->current_game().has_value();
    s.manual_override = host_manual;
  }
  const auto ui = ui_settings(ctx);
  s.activation_mode = ui.activation_mode;
  s.auto_download = ui.auto_download;
  s.enabled = gaming_mode_on(g);
  // Taken this late because ui_settings above locks settings_lock itself; holding it from the
  // start would lock it twice on one thread.
  std::lock_guard guard(ctx.settings_lock);
  s.manual_game_id = ctx.manual_game;
  // A game pinned here wins: with "a" pinned and "b" named by the host, manual_game_id is "a".
  if (!s.manual_game_id && host_manual) s.manual_game_id = host_game.id;
  return s;
}

}  // namespace

// Sends one snapshot under two event names, wrapped with a "kind" in the first and bare in the
// second; building it once keeps the two in agreement. npc_state takes the detection, gaming and
// settings locks, so call this with none of them held. Without a sink nothing is built.
void publish_npc_state(const std::shared_ptr<host::EventSink>& sink, const ::kavrel::game::GamingServices* g,
                       ::kavrel::game::GamingContext& ctx) {
  if (!sink) return;
  const Value state = json::to_value(npc_state(g, ctx));
  host::emit(*sink, events::kNpcState, Value{{"kind", "status"}, {"status", state}});
  host::emit(*sink, events::kGamingModeStateChanged, state);
}

namespace {

using ::kavrel::ops::gaming::publish_npc_state;
// The using-declaration above is needed because this two-argument overload would otherwise hide
// the three-argument one from calls inside the unnamed namespace, its own included.
void publish_npc_state(const engine::Engine& engine, ::kavrel::game::GamingContext& ctx) {
  publish_npc_state(engine.events(), engine.gaming().get(), ctx);
}

// Gaming mode switches on or off, telling the host through the engine's sink.
void switch_gaming_mode(const ::kavrel::game::GamingServices* g, const std::shared_ptr<host::EventSink>& sink,
                        bool on) {
  if (g) ::kavrel::game::switch_gaming_mode(*g, sink, on);
}

// The running pipeline rebuilds the recognizers of the languages whose RNNLM selection changed.
awaitable<void> apply_rnnlms(std::weak_ptr<::kavrel::session::SessionController> weak_session,
                             std::weak_ptr<::kavrel::rnnlm::RnnlmLifecycle> weak_rnnlm,
                             std::vector<std::string> languages) {
  // An empty list means that no selection changed, and leaves before the session is touched.
  if (languages.empty()) co_return;
  auto controller = weak_session.lock();
  if (!controller) co_return;
  // The lambda captures by reference. What it refers to lives in this coroutine's frame, which
  // stays in place while with_pipeline is awaited.
  co_await controller->with_pipeline([&](::kavrel::pipeline::Pipeline& pipe) {
    if (auto lifecycle = weak_rnnlm.lock()) ::kavrel::rnnlm::log_applied(*lifecycle, languages);
    pipe.refresh_rnnlms(languages);
  });
}

// The host's switch: gaming mode follows, the RNNLM selections follow gaming mode, and the
// host hears the new status.
awaitable<void> set_gaming_mode(std::shared_ptr<engine::Engine> engine, ::kavrel::game::GamingContext& ctx, bool on,
                                std::string reason) {
  // The observers switch gaming mode (the engine registers the one that does at start-up).
  ctx.observers.notify(on);
  log::info("Gaming mode {} ({})", on ? "enabled" : "disabled", reason);
  // Runs after the observers were told, so the biasing is refreshed against the new state of
  // gaming mode. The shared pointer is held for the length of the wait.
  if (auto shared = engine->gaming_context()) co_await ::kavrel::game::refresh_qwen_biasing(shared, reason);
  if (const auto& lifecycle = engine->rnnlm())
    co_await apply_rnnlms(engine->session(), lifecycle, lifecycle->on_gaming_mode_changed(on));
  // Comes last so that the host's status is read after the switch and both refreshes. It reads the
  // gaming mode flag again rather than repeating the requested value.
  publish_npc_state(*engine, ctx);
}

// The detected game reaches gaming mode and the NPC voice profiles through the engine's
// game-change hook.
detect::GameChangeHook change_hook(const std::shared_ptr<engine::Engine>& engine) {
  // The service stores this hook, and the weak reference keeps it from prolonging the life of the
  // engine's own hook. Once that is gone, a change is dropped silently.
  return [weak = std::weak_ptr<npc_filter::GameChangeHook>(engine->game_change())](
             const std::optional<detect::GameChange>& game) {
    auto hook = weak.lock();
    if (!hook) return;
    if (!game) {
      hook->on_game_changed(std::nullopt);
      return;
    }
    // A pid of 0 stands for no known process and is passed on as an empty value; 4120 is passed on
    // as 4120.
    hook->on_game_changed(
        npc_filter::ChangedGame{game->game_id, game->process_name, game->display_name,
                                game->pid == 0 ? std::nullopt : std::optional<std::uint32_t>(game->pid)});
  };
}

// The running pipeline follows the game: its translation domain and recognition profile, and the
// RNNLMs of the languages whose selection the game changed.
awaitable<void> follow_game(std::weak_ptr<::kavrel::session::SessionController> weak_session,
                            std::weak_ptr<rnnlm::RnnlmLifecycle> weak_rnnlm, std::optional<std::string> game) {
  std::vector<std::string> changed;
  // Done before the session is looked up, so the lifecycle's selections follow the game even when
  // there is no session to update.
  if (auto lifecycle = weak_rnnlm.lock()) changed = game ? lifecycle->on_game_detected(*game) : lifecycle->on_game_closed();
  auto controller = weak_session.lock();
  if (!controller) co_return;
  // Domain and profile change on every call, in pairs: "gaming" with the game's id, or no domain
  // with the "meeting" profile. Only the recognizer rebuild depends on a selection having changed.
  co_await controller->with_pipeline([&game, &changed, &weak_rnnlm](::kavrel::pipeline::Pipeline& pipe) {
    if (game) {
      pipe.set_domain(::kavrel::pipeline::Domain{"gaming", *game});
      pipe.switch_profile("gaming");
    } else {
      pipe.set_domain(std::nullopt);
      pipe.switch_profile("meeting");
    }
    if (changed.empty()) return;
    if (auto lifecycle = weak_rnnlm.lock()) ::kavrel::rnnlm::log_applied(*lifecycle, changed);
    pipe.refresh_rnnlms(changed);
  });
}

// The reactions reach the engine's parts through weak references: the task lives in the
// engine's own gaming context.
detect::ReactionHooks reaction_hooks(const std::shared_ptr<engine::Engine>& engine) {
  std::weak_ptr<::kavrel::game::GamingServices> gaming = engine->gaming();
  std::weak_ptr<::kavrel::game::GamingContext> context = engine->gaming_context();
  std::weak_ptr<host::EventSink> sink = engine->events();
  detect::ReactionHooks hooks;
  // Locks the context when called, not when the hooks are built, so a later change of the setting
  // is seen. A context that is gone reads as no auto activation.
  hooks.auto_activation = [context] {
    auto ctx = context.lock();
    if (!ctx) return false;
    std::lock_guard guard(ctx->settings_lock);
    return ctx->auto_activation;
  };
  hooks.gaming_mode_on = [gaming] { return gaming_mode_on(gaming.lock().get()); };
  // A shorter path than the set_gaming_mode function: it switches directly and publishes the
  // status, without notifying the observers, refreshing the biasing or touching the RNNLMs. The
  // reason passed in is not used.
  hooks.set_gaming_mode = [gaming, context, sink](bool on, std::string_view) {
    auto g = gaming.lock();
    switch_gaming_mode(g.get(), sink.lock(), on);
    if (auto ctx = context.lock()) publish_npc_state(sink.lock(), g.get(), *ctx);
  };
  hooks.overlay_active = [sink](bool active) {
    if (auto s = sink.lock()) host::emit(*s, events::kGamingOverlayActive, Value(active));
  };
  hooks.manual_game = change_hook(engine);
  hooks.app_audio_off = [gaming](std::string_view app) {
    auto g = gaming.lock();
    return g && g->game_audio && g->game_audio->lists_app(std::string(app));
  };
  hooks.speaker_encoder = [context] {
    if (auto ctx = context.lock()) ::kavrel::game::spawn_speaker_encoder_init(*ctx);
  };
  hooks.download_resources = [context](const std::string& game) {
    auto ctx = context.lock();
    // Background work needs a runtime to be spawned on; without one the request is dropped with no
    // error.
    if (!ctx || !ctx->background || !ctx->background->runtime) return;
    ::kavrel::game::spawn_background(*ctx, ::kavrel::game::download_game_resources(ctx->weak_from_this(), game));
  };
  // This lambda is itself a coroutine and reads context from its closure when its body starts, so
  // the hook has to be alive until then. After that it works on the local pointer and its own
  // reason.
  hooks.refresh_biasing = [context](std::string reason) -> awaitable<void> {
    auto ctx = context.lock();
    if (!ctx) co_return;
    co_await ::kavrel::game::refresh_qwen_biasing(std::move(ctx), std::move(reason));
  };
  hooks.reevaluate_tier = [context](std::string reason) {
    auto ctx = context.lock();
    if (!ctx || !ctx->background || !ctx->background->runtime) return;
    ::kavrel::game::spawn_background(*ctx,
                                     ::kavrel::game::reevaluate_standard_tier(ctx->weak_from_this(), std::move(reason)));
  };
  // A plain lambda rather than a coroutine: the weak references are copied into follow_game's
  // parameters, so the awaitable it returns does not refer back to this closure.
  hooks.follow_game = [session = std::weak_ptr<::kavrel::session::SessionController>(engine->session()),
                       rnnlm = std::weak_ptr<rnnlm::RnnlmLifecycle>(engine->rnnlm())](
                          std::optional<std::string> game) { return follow_game(session, rnnlm, std::move(game)); };
  return hooks;
}

// A game the service still follows when detection starts again (a stop keeps it) reaches gaming
// mode, which may have let it go meanwhile, and the auto activation.
void sync_existing_game(const std::shared_ptr<engine::Engine>& engine, const detect::DetectedGame& game) {
  log::info("[GAMING-MODE] Syncing existing game to manager: {}", game.game_id);
  if (const auto& g = engine->gaming(); g && g->gaming) {
    // The game's id is handed over when its process is on the audio list, and an empty value
    // otherwise, so a result left from an earlier game is replaced either way.
    if (g->game_audio && g->profiles) {
      const bool audio_off = g->game_audio->lists_app(game.process_name);
      ::kavrel::game::on_host_game_audio(*g, audio_off ? std::optional(game.game_id) : std::nullopt);
    }
    std::shared_lock r(g->gaming->state_lock());
    // Process name and pid go together: with a pid of 0 both are left empty, even if the detected
    // game carries a name.
    g->gaming->on_game_started(::kavrel::game::DetectedGame{
        game.game_id, game.display_name, game.pid == 0 ? std::nullopt : std::optional(game.process_name),
        game.pid == 0 ? std::nullopt : std::optional(game.pid)});
  }
  detect::apply_auto_activation(reaction_hooks(engine), true, "existing game synced");
}

// Can be called repeatedly. The first call creates the service; later ones reuse and restart it,
// and answer "created" as false.
OpResult start_detection(const std::shared_ptr<engine::Engine>& engine, ::kavrel::game::GamingContext& ctx) {
  // A game named by the host and the engine's own detection exclude each other. The refusal comes
  // before the slot is touched, so it leaves no service behind.
  if (ctx.host_named_game().id)
    return std::unexpected(OpError::invalid_args(
        "the host names the game (session.set_game): clear it before starting the engine's own detection"));
  bool created = false;
  std::shared_ptr<detect::GameDetectionService> service;
  {
    // Held over creation, subscription and start, so two simultaneous calls cannot create two
    // services or two reaction tasks.
    std::lock_guard guard(ctx.detection_lock);
    if (!ctx.detection) {
      ctx.detection = std::make_shared<detect::GameDetectionService>(detect::GameDetectionConfig{kPollIntervalMs});
      ctx.detection->set_game_change_hook(change_hook(engine));
      created = true;
    }
    service = ctx.detection;
    // Repeated at every start, outside the creation branch, so a service created while there was
    // no sink gets one on a later call. A missing sink leaves the service's present one alone.
    if (engine->events()) service->set_event_sink(engine->events());
    // One reaction task follows the service's events for the engine's life.
    if (!ctx.reaction_task.valid() || ctx.reaction_task.is_finished())
      ctx.reaction_task = engine->runtime().spawn(
          [events = service->subscribe(), hooks = reaction_hooks(engine)](runtime::CancellationToken token) mutable {
            return detect::run_reactions(std::move(events), std::move(hooks), std::move(token));
          });
    // Has to follow the spawn above. service->subscribe() is evaluated when the lambda is built,
    // not when the task first runs, so the subscription is already in place when polling begins.
    if (service->start(engine->runtime()))
      log::info("Game detection service started with {}ms poll interval", kPollIntervalMs);
  }
  // After the slot's lock: the status the switch sends reads the slot.
  if (auto current = service->current_game()) sync_existing_game(engine, *current);
  ::kavrel::game::spawn_speaker_encoder_init(ctx);
  if (created) log::info("Game detection service initialized and started");
  return reply(Value{{"created", created}});
}

// Asks the service to stop but leaves it in its slot, so status, the game list and a later start
// go on using the same object. The overlay is turned off from here directly, not through the
// reaction task.
OpResult stop_detection(const engine::Engine& engine, ::kavrel::game::GamingContext& ctx) {
  auto service = service_of(ctx);
  if (!service) return std::unexpected(not_running());
  service->request_stop();
  log::info("Game detection service stop requested");
  log::info("Game detection service stopped");
  if (engine.events()) host::emit(*engine.events(), events::kGamingOverlayActive, Value(false));
  return reply(Value::object());
}

OpResult set_manual_game(const Value& args, ::kavrel::game::GamingContext& ctx) {
  auto read = read_args<r::ManualGameArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  // An empty id means the same as none, so both clear the pinned game.
  if (read->game_id && read->game_id->empty()) read->game_id.reset();
  auto service = service_of(ctx);
  if (!service) return std::unexpected(not_running());
  // The service decides first. An id it refuses returns here, and ctx.manual_game keeps its old
  // value in step with the service.
  if (auto set = service->set_manual_game(read->game_id); !set) return std::unexpected(OpError::invalid_args(set.error()));
  std::lock_guard guard(ctx.settings_lock);
  ctx.manual_game = read->game_id;
  return reply(Value::object());
}

OpResult supported_games(::kavrel::game::GamingContext& ctx) {
  auto service = service_of(ctx);
  // Without a service the registry is loaded for this one reply, so the list can be asked for
  // before detection has ever been started.
  const auto games = service ? service->supported_games() : ::kavrel::game::load_game_registry().games();
  Value out = Value::array();
  for (const auto& g : games)
    out.push_back(Value{{"id", g.id},
                        {"displayName", g.display_name},
                        {"category", g.category ? Value(*g.category) : Value(nullptr)}});
  return reply(std::move(out));
}

OpResult context(const engine::Engine& engine) {
  r::GameContextReply out;
  if (const auto& g = engine.gaming(); g && g->gaming) {
    std::shared_lock lock(g->gaming->state_lock());
    out.game_id = g->gaming->current_game_id();
  }
  // Either condition is enough: gaming mode switched on with no game running gives gaming true and
  // no game_id.
  out.gaming = out.game_id.has_value() || gaming_mode_on(engine);
  return reply(out);
}

// One scan of the machine's processes. The detector keeps its table between scans, so that
// processor use is measured over the time since the previous one.
awaitable<OpResult> gaming_status(std::shared_ptr<engine::Engine> engine) {
  // Both statics are shared by all calls in the process. Scans run on blocking threads and could
  // overlap, so the lock makes the second wait for the first.
  static std::mutex lock;
  static detect::GamingDetector detector;
  // The scan goes to a blocking thread so that it does not hold up the coroutine's own executor.
  // The lambda needs no captures because the detector and its lock are static.
  auto scan = engine->runtime().spawn_blocking([] {
    std::lock_guard guard(lock);
    return detector.detect();
  });
  auto status = co_await scan.async_join();
  if (!status) co_return std::unexpected(OpError::engine("gaming status scan: " + status.error().message));
  co_return reply(Value{{"isGaming", status->is_gaming},
                        {"detectedGames", status->detected_games},
                        {"gpuReserveNeeded", status->gpu_reserve_needed}});
}

// The newest sample of the engine's system monitor (zeros before the first).
OpResult resource_status(engine::Engine& engine) {
  const auto newest = engine.system_load().newest();
  return reply(newest ? *newest : SystemStats{});
}

// Sets the NPC profiles' game language and, while a game is current, loads its profile again in it.
awaitable<OpResult> set_language(const Value& args, std::shared_ptr<engine::Engine> engine) {
  auto read = read_args<LanguageArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // An empty language clears the override, the same as sending none.
  if (read->language && read->language->empty()) read->language.reset();
  log::info("[GAMING] Game language set to: {}", read->language.value_or("none"));
  const auto& g = engine->gaming();
  // A null "reloaded_npcs" says that no profile was loaded again, not that the language was
  // refused. Here the override is not set either; in the later exits it already is, and stays.
  if (!g || !g->profiles || !g->gaming) co_return reply(Value{{"reloaded_npcs", nullptr}});
  g->profiles->set_game_language_override(read->language);
  std::optional<std::string> game;
  {
    std::shared_lock lock(g->gaming->state_lock());
    // The id is copied out so that the lock ends with this block. Holding it across the co_await
    // below could block other users of the state for the whole load, and the coroutine might
    // resume on a different thread than the one that locked it.
    if (auto current = g->gaming->current_game()) game = current->game_id;
  }
  if (!game) co_return reply(Value{{"reloaded_npcs", nullptr}});
  log::info("[GAMING] Game {} is running, reloading NPC profile for new language", *game);
  auto loaded = co_await g->profiles->ensure_profile_loaded(*game, engine->events());
  // A failed load is logged and still answered as a success with null, since the language itself
  // has been set.
  if (!loaded) {
    log::warn("[GAMING] Failed to reload profile for {} after language change: {}", *game, loaded.error());
    co_return reply(Value{{"reloaded_npcs", nullptr}});
  }
  log::info("[GAMING] Reloaded {} NPCs for {} after language change", *loaded, *game);
  co_return reply(Value{{"reloaded_npcs", *loaded}});
}

// "game.ui_status": the status, and the detected game joins the seen games (a first sight is
// announced to the host as "gaming-mode-new-game-seen").
OpResult ui_status(const engine::Engine& engine, ::kavrel::game::GamingContext& ctx) {
  const r::NpcState state = npc_state(engine.gaming().get(), ctx);
  std::optional<detect::DetectedGame> current;
  // Only the detection service's game joins the list. A game that npc_state took from gaming
  // mode's own state, for want of a service, is reported but not added.
  if (auto service = service_of(ctx)) current = service->status().current;
  if (current) {
    if (auto added = ctx.seen_games.add(current->game_id, current->display_name)) {
      if (auto listener = ctx.listener()) host::emit(*listener, events::kGamingModeNewGameSeen, r::to_value(*added));
      log::info("New game detected and added to seen list: {}", current->game_id);
    }
  }
  return reply(state);
}

// The store's state of a resource in the shared record's form.
r::ResourceState contract_state(const resources::ResourceState& state) {
  using K = resources::ResourceState::Kind;
  // There is no default label, which lets a compiler warn when a new Kind is not handled. The
  // return after the switch covers a value outside the enumeration.
  switch (state.kind) {
    case K::Unknown: return r::StateUnknown{};
    case K::Available: return r::StateAvailable{};
    case K::Queued: return r::StatePending{};
    case K::Downloading:
      return r::StateDownloading{static_cast<float>(state.progress), state.speed_bps, state.downloaded_bytes,
                                 state.total_bytes};
    case K::Verifying: return r::StateVerifying{static_cast<float>(state.progress)};
    case K::Ready: return r::StateReady{};
    case K::Outdated: return r::StateOutdated{state.local_version, state.server_version};
    case K::Error: return r::StateError{state.message, false};
  }
  return r::StateUnknown{};
}

// "game.seen_games": the seen games with their NPC profiles' states in the profile language now
// (the stored entries stay as they are).
OpResult seen_games(const engine::Engine& engine, ::kavrel::game::GamingContext& ctx) {
  auto entries = ctx.seen_games.list();
  const auto& g = engine.gaming();
  // "en" stands in when there is no gaming mode to ask for the profile language.
  const std::string language = g && g->gaming ? g->gaming->npc_profile_language() : std::string("en");
  if (const auto& manager = engine.resources()) {
    for (auto& entry : entries) {
      // The key has three parts: the id "mygame" in the language "de" looks up
      // "npc_profile/mygame/de". No record means not downloaded. Without a resource manager this
      // loop is skipped and the entries keep the status they were listed with.
      const auto record = manager->get_resource("npc_profile/" + entry.id + "/" + language);
      entry.profile_status = record ? r::profile_status_from(contract_state(record->state))
                                    : r::ProfileStatus{r::ProfileNotDownloaded{}};
    }
  }
  Value out = Value::array();
  for (const auto& entry : entries) out.push_back(r::to_value(entry));
  return reply(std::move(out));
}

OpResult settings_reply(::kavrel::game::GamingContext& ctx, bool persist) {
  return reply(r::SettingsReply{ui_settings(ctx), persist});
}

awaitable<OpResult> set_ui_settings(const Value& args, std::shared_ptr<engine::Engine> engine,
                                   ::kavrel::game::GamingContext& ctx) {
  auto read = read_args<r::GamingUiSettingsArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // All three have to hold. A request in Auto with manual_enabled set stores the settings but
  // switches nothing, and so does one in Manual without restore.
  const bool restore = read->restore && read->activation_mode == ActivationMode::Manual && read->manual_enabled;
  {
    // The block ends the lock before the co_await below; set_gaming_mode publishes a status, which
    // takes settings_lock again.
    std::lock_guard guard(ctx.settings_lock);
    ctx.auto_activation = read->activation_mode == ActivationMode::Auto;
    ctx.auto_download = read->auto_download;
    ctx.manual_enabled = read->manual_enabled;
  }
  if (restore) {
    log::info("Restoring persisted manual gaming mode: enabled");
    co_await set_gaming_mode(engine, ctx, true, "restored manual gaming mode");
  }
  co_return reply(ui_settings(ctx));
}

awaitable<OpResult> set_enabled(const Value& args, std::shared_ptr<engine::Engine> engine,
                               ::kavrel::game::GamingContext& ctx) {
  auto read = read_args<EnabledArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  bool persist = false;
  {
    std::lock_guard guard(ctx.settings_lock);
    // The choice is remembered in Manual alone. In Auto the switch below still happens, but
    // manual_enabled stays and persist is false. In Manual, a change from false to true gives
    // persist true, and repeating it gives false while the switch runs again.
    if (!ctx.auto_activation && ctx.manual_enabled != read->enabled) {
      ctx.manual_enabled = read->enabled;
      persist = true;
    }
  }
  co_await set_gaming_mode(engine, ctx, read->enabled, "gaming mode set from the UI");
  co_return settings_reply(ctx, persist);
}

awaitable<OpResult> set_activation_mode(const Value& args, std::shared_ptr<engine::Engine> engine,
                                       ::kavrel::game::GamingContext& ctx) {
  auto read = read_args<r::ActivationModeArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const bool on = gaming_mode_on(*engine);
  const bool to_auto = read->mode == ActivationMode::Auto;
  bool persist = false;
  bool manual_to_auto = false;
  {
    std::lock_guard guard(ctx.settings_lock);
    const bool was_auto = ctx.auto_activation;
    const bool enabled_before = ctx.manual_enabled;
    // Going from Auto to Manual adopts the present state as the manual choice: if gaming mode is
    // on at that moment, manual_enabled becomes true and nothing is switched. Going to Auto clears
    // the choice.
    if (!to_auto && was_auto) ctx.manual_enabled = on;
    if (to_auto) ctx.manual_enabled = false;
    ctx.auto_activation = to_auto;
    // The second test catches a change within the same mode: Auto requested while already in Auto,
    // with manual_enabled still true, clears it and so gives persist true.
    persist = was_auto != to_auto || enabled_before != ctx.manual_enabled;
    manual_to_auto = !was_auto && to_auto;
  }
  if (manual_to_auto) {
    co_await set_gaming_mode(engine, ctx, false, "gaming activation mode switched to Auto");
    log::info("Gaming mode disabled due to mode switch from Manual to Auto");
  }
  log::info("Gaming activation mode set to: {}", to_word(read->mode));
  // set_gaming_mode has already published on the way from Manual to Auto, so this covers the other
  // cases and each request publishes from one place.
  if (!manual_to_auto) publish_npc_state(*engine, ctx);
  co_return settings_reply(ctx, persist);
}

OpResult set_auto_download(const Value& args, const engine::Engine& engine, ::kavrel::game::GamingContext& ctx) {
  auto read = read_args<EnabledArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  bool persist = false;
  {
    std::lock_guard guard(ctx.settings_lock);
    // Compared before the assignment on the next line; the other way round persist would always be
    // false.
    persist = ctx.auto_download != read->enabled;
    ctx.auto_download = read->enabled;
  }
  log::info("Auto-download enabled: {}", read->enabled);
  publish_npc_state(engine, ctx);
  return settings_reply(ctx, persist);
}

}  // namespace

awaitable<OpResult> handle(const Value& args, std::shared_ptr<engine::Engine> engine, std::string_view name) {
  // A raw pointer into the context that the engine shares. engine is a by-value parameter held in
  // this frame, which keeps the engine alive across the awaits below.
  auto* ctx = engine ? context_of(*engine) : nullptr;
  if (!ctx) co_return answer_not_installed(kDomain, name);
  // A new operation without arguments has to be added here as well as to the chain below, or its
  // arguments go unchecked. Names left out of this list that are served read their arguments
  // themselves.
  const bool no_args = name == "game.start_detection" || name == "game.stop_detection" ||
                       name == "game.supported_games" || name == "game.context" || name == "game.ui_status" ||
                       name == "game.ui_settings" || name == "game.gaming_status" ||
                       name == "game.resource_status" || name == "game.seen_games";
  if (no_args) {
    if (auto ok = expect_no_args(args); !ok) co_return std::unexpected(std::move(ok.error()));
  }
  if (name == "game.start_detection") co_return start_detection(engine, *ctx);
  if (name == "game.stop_detection") co_return stop_detection(*engine, *ctx);
  if (name == "game.set_manual_game") co_return set_manual_game(args, *ctx);
  if (name == "game.supported_games") co_return supported_games(*ctx);
  if (name == "game.context") co_return context(*engine);
  if (name == "game.ui_status") co_return ui_status(*engine, *ctx);
  if (name == "game.ui_settings") co_return reply(ui_settings(*ctx));
  if (name == "game.set_ui_settings") co_return co_await set_ui_settings(args, engine, *ctx);
  if (name == "game.set_enabled") co_return co_await set_enabled(args, engine, *ctx);
  if (name == "game.set_activation_mode") co_return co_await set_activation_mode(args, engine, *ctx);
  if (name == "game.set_auto_download") co_return set_auto_download(args, *engine, *ctx);
  if (name == "game.gaming_status") co_return co_await gaming_status(engine);
  if (name == "game.resource_status") co_return resource_status(*engine);
  if (name == "game.set_language") co_return co_await set_language(args, engine);
  if (name == "game.seen_games") co_return seen_games(*engine, *ctx);
  co_return std::unexpected(OpError::unknown_op(name));
}

}  // namespace kavrel::ops::gaming
