#pragma once
// The games the gaming page has met while the application runs, by id, each
// with when it was first seen; and the page's profile status of a game's NPC
// voice profile from the engine's resource state. The engine keeps the same
// list (core/contract/seen_games.h).

#include "client/records/seen_game.h"
#include "core/contract/seen_games.h"

namespace kavrel::client::game {

using SeenGames = ops::records::SeenGameList;
using ops::records::profile_status_from;

}  // namespace kavrel::client::game
