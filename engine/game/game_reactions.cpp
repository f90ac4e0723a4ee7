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

void started(const ReactionHooks& hooks, std::string_view reason) {
  apply_auto_activation(hooks, true, reason);
  if (hooks.overlay_active) hooks.overlay_active(true);
}

void stopped(const ReactionHooks& hooks, std::string_view reason) {
  apply_auto_activation(hooks, false, reason);
  if (hooks.overlay_active) hooks.overlay_active(false);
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
      started(hooks, "game started");
    } else if (const auto* e = std::get_if<events::GameStopped>(&*next)) {
      log::info("[GAMING-MODE] Game stopped: {} ({})", e->display_name, e->game_id);
      stopped(hooks, "game stopped");
    } else if (const auto* e = std::get_if<events::ManualOverrideSet>(&*next)) {
      log::info("[GAMING-MODE] Manual override set: {}", e->game_id);
      started(hooks, "manual override");
      if (hooks.manual_game) hooks.manual_game(GameChange{e->game_id, e->game_id, "", 0});
    } else if (std::holds_alternative<events::ManualOverrideCleared>(*next)) {
      log::info("[GAMING-MODE] Manual override cleared");
      stopped(hooks, "manual override cleared");
      if (hooks.manual_game) hooks.manual_game(std::nullopt);
    }
  }
}

}  // namespace kavrel::game::detection
