#pragma once
// "get_gaming_status": one scan of the running processes for a known game,
// telling the front end whether the user seems to be gaming.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "client/commands/command_call.h"

namespace kavrel::commands::gaming_status {

struct GamingScan {
  std::vector<std::string> detected_games;  // process names taken for games
  bool is_gaming = false;
};

// {"detectedGames", "gpuReserveNeeded" (50.0 with a game, else 0.0), "isGaming"}.
std::string reply_text(const GamingScan& scan);

boost::asio::awaitable<Outcome> get_gaming_status(Call& call);

}  // namespace kavrel::commands::gaming_status
