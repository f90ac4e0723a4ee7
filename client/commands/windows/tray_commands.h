#pragma once
// Bodies of the commands that carry the page's state and menu texts to the tray,
// and of the page's trigger for the start-up resource sync.

#include "client/commands/dispatch/command_call.h"

namespace kavrel::commands::tray {

// "tray_sync_state": argument "payload" (TraySyncPayload); answers null.
boost::asio::awaitable<Outcome> tray_sync_state(Call& call);
// "tray_set_labels": argument "labels" (TrayLabels); answers null.
boost::asio::awaitable<Outcome> tray_set_labels(Call& call);

}  // namespace kavrel::commands::tray

namespace kavrel::commands::startup {

// "sync_resources_on_startup": no arguments; answers null, or the sync's error text.
boost::asio::awaitable<Outcome> sync_resources_on_startup(Call& call);

}  // namespace kavrel::commands::startup
