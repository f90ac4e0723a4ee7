#pragma once
// Click-through of the overlay window: while the overlay's position is locked
// the pointer passes through it to the game below.

namespace kavrel::client {
class AppHandle;
}

namespace kavrel::client::overlay {

// Makes the overlay window ignore pointer input (`locked` true) or take it
// again (false). Carried to the main loop; returns without waiting. Never
// fails towards the caller: the outcome is logged ("[OVERLAY] click-through:
// true", or a warning naming the missing window or the shell's error).
void apply_click_through(AppHandle& app, bool locked);

}  // namespace kavrel::client::overlay
