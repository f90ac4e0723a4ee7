#pragma once
// The task that follows the engine's game detection events: a game that starts (or is pinned)
// switches gaming mode on in the auto activation mode and shows the gaming overlay; a game that
// stops (or an unpin) switches it off and hides the overlay. A pinned game's NPC voice profile
// is loaded and unloaded here (a detected game's follows the detection itself).

#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/broadcast.h"
#include "core/runtime/cancellation.h"
#include "engine/game/detection_service.h"

namespace kavrel::game::detection {

struct ReactionHooks {
  std::function<bool()> auto_activation;  // the activation mode is "auto"
  std::function<bool()> gaming_mode_on;
  std::function<void(bool on, std::string_view reason)> set_gaming_mode;
  std::function<void(bool active)> overlay_active;
  std::function<void(const std::optional<GameChange>&)> manual_game;
};

// Auto activation: in the auto mode, gaming mode follows whether a game runs.
void apply_auto_activation(const ReactionHooks& hooks, bool game_running, std::string_view reason);

// Runs until the channel closes or the token is cancelled; each reaction ends before the next
// event is taken.
boost::asio::awaitable<void> run_reactions(runtime::BroadcastReceiver<GameDetectionEvent> events, ReactionHooks hooks,
                                           runtime::CancellationToken token);

}  // namespace kavrel::game::detection
