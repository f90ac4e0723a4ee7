#pragma once
// Bodies of the OBS bridge commands. Each answers the bridge status
// {"running","url","address","token"}; until the application installs its
// bridge they answer that the OBS bridge is not available.

#include "client/commands/dispatch/command_call.h"

namespace kavrel::commands::streaming {

// "streaming_start": starts the bridge and remembers it as enabled.
boost::asio::awaitable<Outcome> streaming_start(Call& call);
// "streaming_stop": stops the bridge and remembers it as disabled.
boost::asio::awaitable<Outcome> streaming_stop(Call& call);
// "streaming_regenerate_token": a new token; a running bridge restarts with it.
boost::asio::awaitable<Outcome> streaming_regenerate_token(Call& call);
// "streaming_status": the status.
boost::asio::awaitable<Outcome> streaming_status(Call& call);

}  // namespace kavrel::commands::streaming
