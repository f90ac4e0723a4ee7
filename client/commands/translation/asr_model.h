#pragma once
// The speech-model preference of the settings page: "auto", "base" or
// "large". Reading always works; changing it needs debug mode. The engine owns
// the choice; the preference is also stored in config.json so start-up can
// hand it to the engine again.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "client/commands/dispatch/command_call.h"
#include "client/engine_client/settings_snapshot.h"

namespace kavrel::commands::asr_model {

// The page's form of a state ({"preference","active","large"}), or "null".
std::string state_reply(const std::optional<client::asr_model::ModelState>& state);

boost::asio::awaitable<Outcome> asr_model_get(Call& call);
boost::asio::awaitable<Outcome> asr_model_set(Call& call);  // {preference}

}  // namespace kavrel::commands::asr_model
