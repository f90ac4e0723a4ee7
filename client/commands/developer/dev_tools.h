#pragma once
// The developer page's tools: the log folder, the API environment and its
// saved switch for the next start, a simulated upgrade-required answer of the
// service, and the web inspector (refused). Changing state or exposing files
// needs debug mode ("--debug" at launch).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "client/commands/dispatch/command_call.h"

namespace kavrel::commands::dev_tools {

inline constexpr std::string_view kDebugModeRequired = "debug mode required (relaunch with --debug)";

// The saved-switch action for an environment name (lower-cased first):
// "production"/"prod", "staging"/"stage", or "default"/"" (delete the switch).
enum class EnvironmentAction { SaveProduction, SaveStaging, Clear };
std::expected<EnvironmentAction, std::string> environment_action(std::string_view name);

boost::asio::awaitable<Outcome> dev_get_log_path(Call& call);
boost::asio::awaitable<Outcome> dev_get_api_environment(Call& call);
boost::asio::awaitable<Outcome> dev_set_api_environment(Call& call);      // {environment}
boost::asio::awaitable<Outcome> dev_fake_upgrade_required(Call& call);    // {minVersion?}
boost::asio::awaitable<Outcome> dev_open_devtools(Call& call);            // {windowLabel}
// The log folder's files packed into a new archive in the temporary folder: its path.
boost::asio::awaitable<Outcome> dev_zip_logs_for_support(Call& call);

}  // namespace kavrel::commands::dev_tools
