#pragma once
// The global shortcuts of an X11 desktop: keys grabbed on the root window of
// the display that GTK opened, through keybinder. Every call is carried out on
// the thread that runs the default GLib main context (the GTK main loop) and
// waits for it at most `wait`; called on that thread it runs at once. X11
// reports presses of grabbed keys only, so handlers never see Released.
//
// gtk_init must have opened the display before the first call; shortcuts are
// refused on a display that is not X11 (a Wayland session).

#include <chrono>
#include <memory>

#include "platform/shell/hotkeys/shortcut.h"

namespace kavrel::platform::hotkeys {

std::shared_ptr<GlobalShortcuts> make_x11_global_shortcuts(
    std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

}  // namespace kavrel::platform::hotkeys
