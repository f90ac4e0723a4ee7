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

}  // namespace kavrel::commands::updater
