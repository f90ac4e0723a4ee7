#pragma once
// The desktop applications list of the audio settings page. Desktop capture on
// this platform hears the whole desktop mix: the list reports the choice per
// application as unsupported and the toggle refuses every request.

#include <boost/asio/awaitable.hpp>

#include "client/commands/dispatch/command_call.h"

namespace kavrel::commands::desktop_apps {

inline constexpr std::string_view kNoPerAppCapture =
    "per-application desktop capture is not available on this platform";

// "desktop_apps_list": {"supported":false,"apps":[]}.
boost::asio::awaitable<Outcome> desktop_apps_list(Call& call);
// "desktop_app_set_heard" {exe, heard}: always the refusal above.
boost::asio::awaitable<Outcome> desktop_app_set_heard(Call& call);

}  // namespace kavrel::commands::desktop_apps
