#pragma once
// Bodies of the updater commands that drive the standalone self-updater. They
// reach it through the environment install_updater_commands installs; without
// one (a build or distribution without the self-updater) they answer
// "updater not available on this distribution".

#include <memory>

#include "client/commands/command_call.h"

namespace kavrel::client::updater::standalone {
struct Environment;
}

namespace kavrel::commands::updater {

// Installs the self-updater's environment (replacing an earlier one; null removes it).
void install_updater_commands(std::shared_ptr<const client::updater::standalone::Environment> env);

// "updater_check_now": runs one whole check and waits for it; null, or
// "update check failed: {error}".
boost::asio::awaitable<Outcome> updater_check_now(Call& call);

// "updater_set_channel" {channel}: stores the channel in install.json; on a
// change tells the windows ("updater:channel-changed",
// "updater:pending-channel-switch"), rebuilds the updater, abandons a download
// or staged package of the old channel and starts a check. Null.
boost::asio::awaitable<Outcome> updater_set_channel(Call& call);
// "updater_get_channel": "stable" or "beta" ("stable" when the record cannot be read).
boost::asio::awaitable<Outcome> updater_get_channel(Call& call);
// "get_distribution": the distribution detected afresh for the program's folder.
boost::asio::awaitable<Outcome> get_distribution(Call& call);
// "updater_get_distribution": {"distribution", "updaterEnabled"} of the process's distribution.
boost::asio::awaitable<Outcome> updater_get_distribution(Call& call);
// "updater_upgrade_required": the retired status object, or null when no 426 was seen.
boost::asio::awaitable<Outcome> updater_upgrade_required(Call& call);

}  // namespace kavrel::commands::updater
