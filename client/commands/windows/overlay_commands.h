#pragma once
// The overlay window's commands: show and hide, the visible flag, position,
// size and preset places, and the page's request to quit the application.
// Window work runs on the main loop while the command's task waits for it.
//
// The services are installed once by the application; without them every
// command answers "{command}: the overlay, tray, hotkeys and obs bridge
// service is not available in this build".

#include <atomic>
#include <memory>

#include "client/commands/dispatch/command_call.h"
#include "client/overlay/restore_state.h"

namespace kavrel::client {
class AppHandle;
}

namespace kavrel::commands::overlay {

struct OverlayCommandServices {
  std::shared_ptr<client::AppHandle> app;
  // The application state's overlay-visible flag.
  std::shared_ptr<std::atomic<bool>> visible;
  // What decides whether screen capture is busy.
  client::auto_ocr::CaptureProbe probe;
};

void install_overlay_commands(OverlayCommandServices services);
void uninstall_overlay_commands();

boost::asio::awaitable<Outcome> show_overlay(Call& call);
boost::asio::awaitable<Outcome> hide_overlay(Call& call);
boost::asio::awaitable<Outcome> get_overlay_visible(Call& call);
boost::asio::awaitable<Outcome> set_overlay_visible(Call& call);
boost::asio::awaitable<Outcome> get_overlay_position(Call& call);
boost::asio::awaitable<Outcome> set_overlay_position(Call& call);
boost::asio::awaitable<Outcome> set_overlay_size(Call& call);
boost::asio::awaitable<Outcome> position_overlay_preset(Call& call);
boost::asio::awaitable<Outcome> quit_app(Call& call);

}  // namespace kavrel::commands::overlay

namespace kavrel::commands::gamebar {

// This desktop has no game bar: the status says so, the widget never takes
// over, and every request to open something fails with kOnlyOnWindows.
inline constexpr std::string_view kOnlyOnWindows = "Xbox Game Bar is only available on Windows";

boost::asio::awaitable<Outcome> gamebar_get_status(Call& call);
boost::asio::awaitable<Outcome> gamebar_open_widget_store(Call& call);
boost::asio::awaitable<Outcome> gamebar_open_widget(Call& call);
boost::asio::awaitable<Outcome> gamebar_open_settings(Call& call);
boost::asio::awaitable<Outcome> gamebar_open_store(Call& call);
boost::asio::awaitable<Outcome> gamebar_widget_takes_over(Call& call);

}  // namespace kavrel::commands::gamebar
