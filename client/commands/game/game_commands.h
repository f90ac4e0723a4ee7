#pragma once
// Bodies of the gaming page's commands: game detection (start, stop, a game
// named by hand), the list of supported games, the gaming-mode status and its switches, which the
// engine keeps ("npc." operations), and the game's language.

#include <boost/asio/awaitable.hpp>

#include "client/commands/dispatch/command_call.h"

namespace kavrel::commands::game {

// "start_game_detection": null. Starts the process-wide detection (once) with the page as its host.
boost::asio::awaitable<Outcome> start_game_detection(Call& call);
// "stop_game_detection": null; "Service not initialized" before a start.
boost::asio::awaitable<Outcome> stop_game_detection(Call& call);
// "set_manual_game" {gameId: string or null; "" gives detection back}: null.
boost::asio::awaitable<Outcome> set_manual_game(Call& call);
// "list_supported_games": [{"id", "displayName", "category" (null when none)}], in registry order.
boost::asio::awaitable<Outcome> list_supported_games(Call& call);
// "list_seen_games": the games seen this run, by id, with their NPC profile's state.
boost::asio::awaitable<Outcome> list_seen_games(Call& call);
// "get_gaming_mode_ui_status": the engine's "npc.status" reply as it is.
boost::asio::awaitable<Outcome> get_gaming_mode_ui_status(Call& call);
// "set_gaming_mode_enabled" {enabled}: null.
boost::asio::awaitable<Outcome> set_gaming_mode_enabled(Call& call);
// "set_gaming_activation_mode" {mode: "auto" | "manual"}: null.
boost::asio::awaitable<Outcome> set_gaming_activation_mode(Call& call);
// "set_auto_download_enabled" {enabled}: null.
boost::asio::awaitable<Outcome> set_auto_download_enabled(Call& call);
// "set_game_language" {language: string or null; "" is none}: null. The setting stays even
// when the engine refuses it; the settings file is not written.
boost::asio::awaitable<Outcome> set_game_language(Call& call);

}  // namespace kavrel::commands::game
