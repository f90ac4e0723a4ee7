#pragma once
// "get_gaming_status": one scan of the running processes telling the front end
// whether the user seems to be gaming (a known game executable, or a busy
// process that looks like one).

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "client/commands/dispatch/command_call.h"
#include "client/game/detector.h"

namespace kavrel::commands::gaming_status {

using GamingScan = client::game::GamingStatus;

// {"detectedGames", "gpuReserveNeeded" (50.0 with a game, else 0.0), "isGaming"}.
std::string reply_text(const GamingScan& scan);

boost::asio::awaitable<Outcome> get_gaming_status(Call& call);

}  // namespace kavrel::commands::gaming_status
