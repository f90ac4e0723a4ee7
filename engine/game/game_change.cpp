#include "engine/game/game_change.h"

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"

namespace kavrel::npc_filter {

GameChangeHook::GameChangeHook(SinkSource sinks, game::GamingServices services, runtime::Runtime& rt)
    : sinks_(std::move(sinks)), services_(std::move(services)), rt_(rt) {}

std::shared_ptr<host::EventSink> GameChangeHook::current_event_sink(const SinkSource& sinks) {
  std::shared_ptr<host::EventSink> sink = sinks ? sinks() : nullptr;
  if (!sink) sink = std::make_shared<host::InertEventSink>();
  return sink;
}

void GameChangeHook::unload_profile() { services_.profiles->unload_profile(current_event_sink(sinks_)); }

boost::asio::awaitable<void> profile_load_task(std::string game_id,
                                               std::shared_ptr<voice_profile::VoiceProfileLifecycle> profiles,
                                               std::shared_ptr<host::EventSink> sink) {
  auto loaded = co_await profiles->ensure_profile_loaded(game_id, std::move(sink));
  if (loaded) {
    KLOG_INFO("[PROFILE] Loaded {} NPCs for {}", *loaded, game_id);
  } else if (loaded.error().find("already being loaded") == std::string::npos) {
    KLOG_WARN("[PROFILE] Failed to load profile for {}: {}", game_id, loaded.error());
  }
}

void GameChangeHook::spawn_profile_load(const std::string& game_id) {
  auto handle = rt_.spawn([game_id, profiles = services_.profiles, sink = current_event_sink(sinks_)]() {
    return profile_load_task(game_id, profiles, sink);
  });
  std::lock_guard guard(load_lock_);
  load_ = std::move(handle);
}

bool GameChangeHook::wait_for_load(std::chrono::steady_clock::duration timeout) const {
  std::lock_guard guard(load_lock_);
  return !load_.valid() || load_.wait_for(timeout);
}

void GameChangeHook::on_game_changed(const std::optional<ChangedGame>& game) {
  std::lock_guard guard(lock_);
  auto& gaming = *services_.gaming;
  const std::optional<game::DetectedGame> old = [&] {
    std::shared_lock r(gaming.state_lock());
    return gaming.current_game();
  }();

  if (!game) {
    if (old) {
      {
        std::shared_lock r(gaming.state_lock());
        gaming.on_game_stopped(old->game_id);
      }
      unload_profile();
    }
    game::on_host_game_audio(services_, std::nullopt);
    return;
  }

  {
    std::shared_lock r(gaming.state_lock());
    gaming.set_matcher(services_.profiles->matcher());
    if (auto sink = sinks_ ? sinks_() : nullptr) gaming.set_event_sink(std::move(sink));
  }
  const bool same = old && old->game_id == game->game_id;
  if (old && !same) {
    {
      std::shared_lock r(gaming.state_lock());
      gaming.on_game_stopped(old->game_id);
    }
    unload_profile();
  }
  const bool audio_off = game->app_name && services_.game_audio->lists_app(game->app_name);
  const bool changed = game::on_host_game_audio(services_, audio_off ? std::optional(game->game_id) : std::nullopt);
  {
    std::shared_lock r(gaming.state_lock());
    gaming.on_game_started(
        {game->game_id, game->display_name.value_or(game->game_id), game->app_name, game->pid});
  }
  if (!same || (!audio_off && changed)) {
    if (!audio_off) {
      spawn_profile_load(game->game_id);
    } else {
      KLOG_INFO("[GAMING] {}'s audio is turned off by the host: no speaker encoder, no NPC profile", game->game_id);
    }
  } else if (audio_off && changed) {
    unload_profile();
  }
}

}  // namespace kavrel::npc_filter
