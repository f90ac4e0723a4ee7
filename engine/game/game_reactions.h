#pragma once
// The task that follows the engine's game detection events. A game that starts (or is pinned)
// switches gaming mode on in the auto activation mode, prepares the speaker encoder while the
// game's audio is heard, shows the gaming overlay, starts the game's downloads, moves the
// running pipeline to the game (translation domain, recognition profile "gaming", the game's
// RNNLMs) and refreshes the recognition biasing. A game that stops (or an unpin) reverses it:
// gaming mode off in the auto mode, overlay hidden, the pipeline back to "meeting" without a
// domain and with the general RNNLMs, the biasing refreshed, and after a detected game's exit
// the recognition tier is decided again. A pinned game's NPC voice profile is loaded and
// unloaded here (a detected game's follows the detection itself).

#include <functional>
#include <optional>
#include <string>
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
  // Whether the host turned off the audio of the game's application (its process name).
  std::function<bool(std::string_view app)> app_audio_off;
  // Starts the speaker encoder's set-up when gaming mode holds none (returns at once).
  std::function<void()> speaker_encoder;
  // Starts the game's downloads in the background (returns at once).
  std::function<void(const std::string& game_id)> download_resources;
  // The running pipeline follows the game (none: no game); the RNNLM selections move with it.
  std::function<boost::asio::awaitable<void>(std::optional<std::string> game_id)> follow_game;
  std::function<boost::asio::awaitable<void>(std::string reason)> refresh_biasing;
  // Starts deciding the recognition tier again in the background (returns at once).
  std::function<void(std::string reason)> reevaluate_tier;
};

// Auto activation: in the auto mode, gaming mode follows whether a game runs.
void apply_auto_activation(const ReactionHooks& hooks, bool game_running, std::string_view reason);

// Runs until the channel closes or the token is cancelled; each reaction ends before the next
// event is taken.
boost::asio::awaitable<void> run_reactions(runtime::BroadcastReceiver<GameDetectionEvent> events, ReactionHooks hooks,
                                           runtime::CancellationToken token);

}  // namespace kavrel::game::detection
