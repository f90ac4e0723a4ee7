#include "engine/game/game_reactions.h"

#include "core/log/log.h"

namespace kavrel::game::detection {

void apply_auto_activation(const ReactionHooks& hooks, bool game_running, std::string_view reason) {
  if (!hooks.auto_activation || !hooks.auto_activation()) return;
  const bool on = hooks.gaming_mode_on && hooks.gaming_mode_on();
  if (game_running && !on) {
    if (hooks.set_gaming_mode) hooks.set_gaming_mode(true, reason);
    log::info("[GAMING-MODE] Auto-enabled gaming mode ({})", reason);
  } else if (!game_running && on) {
    if (hooks.set_gaming_mode) hooks.set_gaming_mode(false, reason);
    log::info("[GAMING-MODE] Auto-disabled gaming mode ({})", reason);
  }
}

namespace {

boost::asio::awaitable<void> started(const ReactionHooks& hooks, std::string game_id, std::string_view app,
                                     std::string_view reason) {
  const bool audio_off = !app.empty() && hooks.app_audio_off && hooks.app_audio_off(app);
  apply_auto_activation(hooks, true, reason);
  if (!audio_off && hooks.speaker_encoder) hooks.speaker_encoder();
  if (hooks.overlay_active) hooks.overlay_active(true);
  if (hooks.download_resources) hooks.download_resources(game_id);
  if (hooks.follow_game) co_await hooks.follow_game(game_id);
  if (hooks.refresh_biasing) co_await hooks.refresh_biasing(std::string(reason));
}

boost::asio::awaitable<void> stopped(const ReactionHooks& hooks, std::string_view reason, bool manual) {
  apply_auto_activation(hooks, false, reason);
  if (hooks.overlay_active) hooks.overlay_active(false);
  if (hooks.follow_game) co_await hooks.follow_game(std::nullopt);
  if (hooks.refresh_biasing) co_await hooks.refresh_biasing(std::string(reason));
  if (!manual && hooks.reevaluate_tier) hooks.reevaluate_tier("a game exited");
}

}  // namespace

boost::asio::awaitable<void> run_reactions(runtime::BroadcastReceiver<GameDetectionEvent> events, ReactionHooks hooks,
                                           runtime::CancellationToken token) {
  for (;;) {
    auto next = co_await events.recv(token);
    if (token.is_cancelled()) co_return;
    if (!next) {
      if (next.error().kind == runtime::BroadcastRecvErrorKind::Lagged) {
        log::warn("[GAMING] Missed {} game events", next.error().missed);
        continue;
      }
      if (next.error().kind == runtime::BroadcastRecvErrorKind::Closed)
        log::info("[GAMING] Game event channel closed, stopping the game wiring");
      co_return;
    }
    if (const auto* e = std::get_if<events::GameStarted>(&*next)) {
      log::info("[GAMING-MODE] Game started: {} ({})", e->display_name, e->game_id);
      co_await started(hooks, e->game_id, e->process_name, "game started");
    } else if (const auto* e = std::get_if<events::GameStopped>(&*next)) {
      log::info("[GAMING-MODE] Game stopped: {} ({})", e->display_name, e->game_id);
      co_await stopped(hooks, "game stopped", false);
    } else if (const auto* e = std::get_if<events::ManualOverrideSet>(&*next)) {
      log::info("[GAMING-MODE] Manual override set: {}", e->game_id);
      // Gaming mode learns of the pinned game (and loads its profile) before the rest follows.
      const std::string game_id = e->game_id;
      if (hooks.manual_game) hooks.manual_game(GameChange{game_id, game_id, "", 0});
      co_await started(hooks, game_id, "", "manual override");
    } else if (std::holds_alternative<events::ManualOverrideCleared>(*next)) {
      log::info("[GAMING-MODE] Manual override cleared");
      if (hooks.manual_game) hooks.manual_game(std::nullopt);
      co_await stopped(hooks, "manual override cleared", true);
    }
  }
}

}  // namespace kavrel::game::detection
