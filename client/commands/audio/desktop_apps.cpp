/*
 * Answers both commands with fixed results and asks neither the engine nor the system.
 */
#include "client/commands/audio/desktop_apps.h"

#include <string>

namespace kavrel::commands::desktop_apps {

boost::asio::awaitable<Outcome> desktop_apps_list(Call&) {
  co_return std::string(R"({"supported":false,"apps":[]})");
}

boost::asio::awaitable<Outcome> desktop_app_set_heard(Call& call) {
  // Both arguments are still read first, so a malformed request gets its own error and not the
  // general refusal.
  auto exe = call.arg<std::string>("exe");
  if (!exe) co_return std::unexpected(std::move(exe.error()));
  auto heard = call.arg<bool>("heard");
  if (!heard) co_return std::unexpected(std::move(heard.error()));
  co_return std::unexpected(std::string(kNoPerAppCapture));
}

}  // namespace kavrel::commands::desktop_apps
