#pragma once
// What the tray's clicks do: most items become a "tray-" event for the page
// (which does the work, as for its own buttons); the window items bring the
// main window forward; quitting asks the page first while a session or a
// development recording runs.

#include <string_view>

#include "client/tray/setup.h"

namespace kavrel::client::tray::handlers {

// A click on the menu item `id` (main thread).
void on_menu_event(const TrayServices& services, std::string_view id);
// An event of the tray icon (main thread): a released left click shows the main window.
void on_tray_icon_event(const TrayServices& services, const ptray::IconEvent& event);
// Shows, unminimizes and focuses the window "main"; a missing window or a failed step is ignored.
void show_main_window(AppHandle& app);
// Starts the quit request on the runtime and returns at once: exits when neither
// a session nor a recording runs, else emits "tray-quit-requested" and shows
// the main window.
void request_quit(const TrayServices& services);
// Emits `name` to the windows (a failure is logged) and hands it to the broker.
void emit_event(const TrayServices& services, std::string_view name, std::string_view payload_json);

}  // namespace kavrel::client::tray::handlers
