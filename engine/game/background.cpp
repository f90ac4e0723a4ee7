/*
 * Runs the slow follow-up work of game changes as coroutines: resource downloads, pack syncs,
 * biasing refreshes, a repeated tier decision and the loading of the speaker encoder. The engine's
 * other services are reached through the BackgroundHooks the context holds. Tasks started with
 * spawn_background carry a share of the context's background_work, which wait_background_work
 * waits on. Coroutines given the context weakly lock it when they start and keep the hooks pointer
 * in a local, so the hooks stay alive while they are suspended.
 */
#include "engine/game/background.h"

#include <algorithm>
#include <shared_mutex>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "engine/game/gaming_mode.h"
#include "engine/game/gaming_services.h"
#include "engine/host/event_sink.h"
#include "engine/npc/speaker_encoder.h"
#include "engine/resources/pack_sync.h"
#include "engine/resources/resource_manager.h"
#include "engine/resources/resource_manager_core.h"
#include "engine/voice_profile/lifecycle.h"

namespace kavrel::game {

namespace {

using boost::asio::awaitable;
namespace packs = resources::packs;

constexpr std::string_view kHotwordsRefreshed = "hotword dictionaries refreshed";

// The host said which pack slots it installs itself: the engine syncs no packs then.
bool host_owns_pack_slots() { return resources::declared_owned_slots().has_value(); }

// The hooks are taken by reference, so the caller must keep them alive until the result is in; the
// callers here hold a shared_ptr to them in their own frame. Without the hook the client is null,
// which callers take as no sync.
awaitable<std::shared_ptr<const packs::PackClient>> pack_client_of(const BackgroundHooks& hooks) {
  if (!hooks.pack_client) co_return nullptr;
  co_return co_await hooks.pack_client();
}

// The languages are read once, when the sync is built, so a later change does not reach a running
// sync.
packs::BackgroundSyncHooks sync_hooks(const BackgroundHooks& hooks) {
  packs::BackgroundSyncHooks out;
  if (hooks.pack_languages) out.languages = hooks.pack_languages();
  out.after_install = hooks.after_pack_install;
  return out;
}

// The game's manifest, the generic gaming dictionary and the game's dictionaries, one after the
// other, then the biasing refresh: the part of a game's resources both roads share.
awaitable<void> manifest_and_dictionaries(std::shared_ptr<GamingContext> context, std::string game_id) {
  // Copied out because context is moved away at the end, and because the hooks must stay alive
  // while this coroutine is suspended in one of their calls.
  const std::shared_ptr<const BackgroundHooks> hooks = context->background;
  if (hooks) {
    if (hooks->sync_game_manifest) co_await hooks->sync_game_manifest(game_id);
    if (hooks->queue_base_gaming_update) co_await hooks->queue_base_gaming_update();
    if (hooks->queue_game_hotwords) co_await hooks->queue_game_hotwords(game_id);
  }
  // Comes last so that the biasing text is asked for after the dictionary steps have returned.
  // Without hooks it is still called and returns at once.
  co_await refresh_qwen_biasing(std::move(context), std::string(kHotwordsRefreshed));
  log::info("[RESOURCE-DL] Resources of {} asked for (manifest, dictionaries, biasing)", game_id);
}

// Turns a failed create() into text, which gives this function the same result type as the
// load_speaker_encoder hook it stands in for.
std::expected<std::shared_ptr<npc::SpeakerEncoder>, std::string> load_real_encoder(const std::filesystem::path& dir) {
  npc::SpeakerEncoderConfig config;
  config.model_dir = dir;
  config.embedding_dim = 192;
  auto encoder = std::make_shared<npc::SpeakerEncoder>(std::move(config));
  if (auto loaded = encoder->create(); !loaded) return std::unexpected(models::to_string(loaded.error()));
  return encoder;
}

}  // namespace

// An awaitable does not run until it is awaited or spawned, so without a runtime the task is
// destroyed here with none of its body executed. The share is captured next to the task to count
// it in background_work.
void spawn_background(GamingContext& context, awaitable<void> task) {
  if (!context.background || !context.background->runtime) return;
  (void)context.background->runtime->spawn(
      [share = context.background_work.share(), task = std::move(task)]() mutable { return std::move(task); });
}

bool wait_background_work(const GamingContext& context, std::chrono::steady_clock::duration limit) {
  return context.background_work.wait_drained(limit);
}

awaitable<void> refresh_qwen_biasing(std::shared_ptr<GamingContext> context, std::string reason) {
  if (!context) co_return;
  const std::shared_ptr<const BackgroundHooks> hooks = context->background;
  // The biasing text is built only once a backend is known to be there. A missing biasing_terms
  // hook does not stop the refresh: the backend is then handed an empty text.
  if (!hooks || !hooks->qwen_installed || !hooks->set_qwen_biasing || !hooks->qwen_installed()) co_return;
  const CurrentGame current = current_game_id(*context);
  std::string text;
  if (hooks->biasing_terms) text = co_await hooks->biasing_terms(current.id, current.in_game);
  // Taken before the move below, after which the length of text can no longer be relied on.
  const std::size_t bytes = text.size();
  const bool applied = hooks->set_qwen_biasing(std::move(text));
  log::info("[ASR] Qwen3-ASR biasing refresh ({}): {} terms chars, applied={}", reason, bytes, applied);
}

awaitable<void> download_game_resources(std::weak_ptr<GamingContext> weak, std::string game_id) {
  // This strong reference is held until the context is handed on at the end, so the context lives
  // through the pack wait.
  auto context = weak.lock();
  if (!context) co_return;
  log::info("[RESOURCE-DL] Game detected: {}, triggering resource downloads", game_id);
  const std::shared_ptr<const BackgroundHooks> hooks = context->background;
  if (hooks && hooks->runtime && !host_owns_pack_slots()) {
    if (auto client = co_await pack_client_of(*hooks)) {
      runtime::Runtime& rt = *hooks->runtime;
      // Counted with the context's background work, since it may outlast this task.
      auto sync = rt.spawn([share = context->background_work.share(),
                            task = packs::background_sync(rt, client, game_id, sync_hooks(*hooks))]() mutable {
        return std::move(task);
      });
      // A sync that may bring packs the account already has installed here is waited for a
      // little, so that the downloads below see them; a longer one goes on alone.
      const auto user = client->account() ? client->account()->user_id() : std::nullopt;
      if (user && !user->empty() && packs::is_recorded(client->packs_folder(), *user)) {
        // Looks every 50 ms until the deadline: with the default pack_wait of 3000 ms that is
        // about 60 checks. A finished sync ends the wait early, and a pack_wait of 0 skips it.
        const auto until = runtime::Clock::now() + hooks->pack_wait;
        while (!sync.is_finished() && runtime::Clock::now() < until) co_await runtime::sleep(std::chrono::milliseconds{50});
      }
    }
  }
  co_await manifest_and_dictionaries(std::move(context), std::move(game_id));
}

awaitable<void> load_manual_profile(std::string game_id, std::shared_ptr<voice_profile::VoiceProfileLifecycle> profiles,
                                    std::shared_ptr<host::EventSink> listener) {
  if (!profiles) co_return;
  if (!listener) listener = std::make_shared<host::InertEventSink>();
  auto loaded = co_await profiles->ensure_profile_loaded(game_id, std::move(listener));
  // Success carries the number of NPCs. A load already under way is recognised by the wording of
  // the error and left unlogged, so rewording that message in the lifecycle would make it show up
  // here as a warning.
  if (loaded) {
    log::info("[PROFILE] Loaded {} NPCs for manual override {}", *loaded, game_id);
  } else if (loaded.error().find("already being loaded") == std::string::npos) {
    log::warn("[PROFILE] Failed to load profile for manual override {}: {}", game_id, loaded.error());
  }
}

// Locks the context on both sides of the pause and holds no strong reference while sleeping, so
// the context can go away meanwhile. Hooks, backend and current game are read after the pause, so
// a game started during it is the one the decision sees.
awaitable<void> reevaluate_standard_tier(std::weak_ptr<GamingContext> weak, std::string reason) {
  std::chrono::milliseconds settle{2000};
  {
    auto context = weak.lock();
    if (!context) co_return;  // gone already: it cannot come back during the pause
    if (context->background) settle = context->background->tier_settle;
  }
  co_await runtime::sleep(settle);
  auto context = weak.lock();
  if (!context) co_return;
  const std::shared_ptr<const BackgroundHooks> hooks = context->background;
  // A missing qwen_installed hook counts as no backend here, whereas refresh_qwen_biasing stops in
  // that case. A backend installed during the pause ends the task.
  if (!hooks || (hooks->qwen_installed && hooks->qwen_installed())) co_return;
  log::info("[ASR] re-evaluating the Standard tier after {}", reason);
  const CurrentGame current = current_game_id(*context);
  std::string text;
  if (hooks->biasing_terms) text = co_await hooks->biasing_terms(current.id, current.in_game);
  log::info("[ASR-MODE] tier decision re-run ({})", reason);
  if (hooks->redecide_tier) co_await hooks->redecide_tier(std::move(text));
}

void spawn_current_game_pack_sync(GamingContext& context) {
  if (host_owns_pack_slots() || !context.background || !context.background->runtime) return;
  // Read at the call and not when the task runs, so a game change in between does not alter which
  // game is synced.
  const std::optional<std::string> game = current_game_id_only(context);
  if (!game) return;
  // The lambda captures nothing and takes its state as parameters, because parameters are kept in
  // the coroutine frame. Captures would belong to the temporary closure, which is gone before the
  // task runs. The runtime was checked above, so it can be dereferenced inside.
  spawn_background(context, [](std::shared_ptr<const BackgroundHooks> hooks, std::string game) -> awaitable<void> {
    auto client = co_await pack_client_of(*hooks);
    if (!client) co_return;
    (void)co_await packs::background_sync(*hooks->runtime, std::move(client), std::move(game), sync_hooks(*hooks));
  }(context.background, *game));
}

namespace host_game {

awaitable<void> refresh_game_resources(std::weak_ptr<GamingContext> weak, std::string game_id) {
  auto context = weak.lock();
  if (!context) co_return;
  co_await manifest_and_dictionaries(std::move(context), std::move(game_id));
}

awaitable<void> sync_packs_for_host_game(std::weak_ptr<GamingContext> weak, std::string game_id) {
  if (host_owns_pack_slots()) co_return;
  auto context = weak.lock();
  if (!context || !context->background || !context->background->runtime) co_return;
  // Keeps the runtime pointer and the callbacks reachable after context is reset below.
  const std::shared_ptr<const BackgroundHooks> hooks = context->background;
  auto client = co_await pack_client_of(*hooks);
  if (!client) co_return;
  context.reset();  // the sync holds what it needs
  (void)co_await packs::background_sync(*hooks->runtime, std::move(client), std::move(game_id), sync_hooks(*hooks));
}

// The name is recorded in every case, but tasks start only when an id is given and differs from
// the previous one. Naming "a" twice starts them once; "a", none, "a" starts them twice. The
// context must be owned by a shared_ptr, otherwise weak_from_this yields an empty pointer and both
// tasks end at once.
void on_host_named_game(GamingContext& context, HostNamedGame game) {
  const HostNamedGame before = context.host_named_game();
  context.set_host_named_game(game);
  if (!game.id || game.id == before.id || !context.background || !context.background->runtime) return;
  spawn_background(context, refresh_game_resources(context.weak_from_this(), *game.id));
  spawn_background(context, sync_packs_for_host_game(context.weak_from_this(), *game.id));
}

}  // namespace host_game

std::optional<std::filesystem::path> speaker_model_from_install(const std::filesystem::path& install) {
  std::error_code ec;
  // The error_code overloads report a missing or unreadable path as false instead of throwing.
  if (std::filesystem::is_directory(install, ec) && npc::speaker_encoder::model_path(install)) {
    log::info("[GAMING] Speaker encoder model via ResourceManager: {}", install.string());
    return install;
  }
  const std::string name = install.filename().string();
  // Only the last extension counts and its case matters: "/m/spk.onnx" gives "/m", while
  // "spk.ONNX" is refused. The dot > 0 test below rejects a file called just ".onnx".
  const auto dot = name.rfind('.');
  if (std::filesystem::exists(install, ec) && dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "onnx") {
    log::info("[GAMING] Speaker encoder model (single file): {}", install.string());
    return install.has_parent_path() ? install.parent_path() : install;
  }
  log::warn("[GAMING] ResourceManager install path exists but model file not found: {}", install.string());
  return std::nullopt;
}

awaitable<void> init_speaker_encoder(std::shared_ptr<GamingModeManager> gaming,
                                     std::shared_ptr<const BackgroundHooks> hooks) {
  if (!gaming) co_return;
  {
    std::shared_lock r(gaming->state_lock());
    if (gaming->speaker_encoder()) co_return;
  }
  // exchange returns the earlier value, so one of several concurrent callers goes on and the
  // others leave. The guard below is declared after this line so that a caller turned away does
  // not clear the flag of the one still running.
  if (gaming->speaker_encoder_init_running().exchange(true, std::memory_order_acq_rel)) co_return;
  // Holds a reference into the manager, which stays valid because the gaming parameter owns the
  // manager and outlives the coroutine's locals.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false, std::memory_order_release); }
  } clear{gaming->speaker_encoder_init_running()};  // every way out clears the flag

  log::info("[GAMING] Initializing speaker encoder for NPC voice filtering...");
  std::optional<std::filesystem::path> model_dir;
  auto find = hooks && hooks->find_speaker_model_dir ? hooks->find_speaker_model_dir : npc::speaker_encoder::find_model_dir;
  if (auto found = find()) {
    log::info("[GAMING] Speaker encoder model found on disk: {}", found->string());
    model_dir = std::move(found);
  } else {
    std::shared_ptr<resources::ResourceManager> manager = hooks && hooks->resources ? hooks->resources() : nullptr;
    if (manager) {
      resources::AcquireRequest request;
      request.id = std::string(npc::kSpeakerModelResource);
      request.stall_timeout = std::chrono::seconds{120};
      request.queue_wait_cap = std::chrono::seconds{120};
      auto acquired = co_await manager->acquire(std::move(request));
      if (acquired)
        model_dir = speaker_model_from_install(*acquired);
      else
        log::warn("[GAMING] ResourceManager could not provide speaker encoder model: {}", acquired.error().fmt());
    } else {
      log::warn("[GAMING] ResourceManager could not provide speaker encoder model: {}",
                resources::AcquireError::not_initialized().fmt());
    }
    // Reached without a model after a failed acquire, with no manager, or when the install held no
    // usable file. Leaving clears the running flag, so a later call can try again.
    if (!model_dir) {
      log::warn(
          "[GAMING] Speaker encoder model unavailable - NPC voice filtering will be disabled. Ensure '{}' is in the "
          "ResourceManager manifest.",
          npc::kSpeakerModelResource);
      co_return;
    }
  }
  auto load = hooks && hooks->load_speaker_encoder ? hooks->load_speaker_encoder : load_real_encoder;
  std::expected<std::shared_ptr<npc::SpeakerEncoder>, std::string> encoder;
  if (hooks && hooks->runtime) {
    // Loading goes to a blocking thread so that the coroutine's own thread stays free for other
    // tasks. Both a failed join and the loader's own error end up as text in encoder, so one check
    // below covers them.
    auto loading = hooks->runtime->spawn_blocking([load, dir = *model_dir] { return load(dir); });
    auto joined = co_await loading.async_join();
    if (joined)
      encoder = std::move(*joined);
    else
      encoder = std::unexpected(joined.error().message);
  } else {
    // Without a runtime the load runs inline and holds up the calling thread until it is done.
    encoder = load(*model_dir);
  }
  if (!encoder) {
    log::warn("[GAMING] Speaker encoder model load failed: {}", encoder.error());
    co_return;
  }
  {
    std::shared_lock r(gaming->state_lock());
    gaming->set_speaker_encoder(std::move(*encoder));
  }
  log::info("[GAMING] Speaker encoder initialized - NPC voice filtering ready");
}

// Unlike the tasks that take the context weakly, this one is given the manager and the hooks by
// shared_ptr and keeps them alive until it ends.
void spawn_speaker_encoder_init(GamingContext& context) {
  if (!context.services || !context.services->gaming || !context.background || !context.background->runtime) return;
  spawn_background(context, init_speaker_encoder(context.services->gaming, context.background));
}

}  // namespace kavrel::game
