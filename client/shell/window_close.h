#pragma once
// Closing the main or the overlay window with its close button is decided by
// the window's page: the request goes to the page as "window-close-requested"
// {"id", "label"}, the page answers with the command "window_close_handled",
// and a fall-back hides the window when no answer came within 1.5 s. Every
// other window closes as usual.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kavrel::client {

class AppHandle;

namespace window_close {

inline constexpr std::chrono::milliseconds kFallBackDelay{1500};

// Opens a close request: a new identifier (1, 2, ... per process).
std::uint64_t open_request();
// Closes the request; true only for the first answer of an open request.
bool answer(std::uint64_t id);

// The window-event handler's close branch: returns true when the host's
// default close must be prevented (the page decides), false for windows that
// close normally.
bool on_close_requested(AppHandle& app, std::string_view label);

// After the delay: when the request is still open, answers it, logs, hides the
// window and, for the overlay, tells the pages "overlay-closed-by-toolbar".
void fall_back(AppHandle& app, std::string_view label, std::uint64_t id);

}  // namespace window_close

namespace main_window_render {

enum class Applied : int { none = 0, on = 1, off = 2 };

// Per-window record of the rendering state last applied.
struct RenderState;
RenderState& main_state();
RenderState& overlay_state();
RenderState& state_for(std::string_view label);  // "main" or "overlay"

// Applies the rendering rule once: drawing is on exactly when the window is
// visible and not minimised. Does nothing when the state is already applied.
void sync(AppHandle& app, RenderState& state);

// After 150 ms, on the main loop: the rule applied once to the window named
// `label` ("main" or "overlay"), unless that window is gone by then.
void sync_later(AppHandle& app, std::string_view label);

// For tests: forget what was applied.
void reset(RenderState& state);

}  // namespace main_window_render

}  // namespace kavrel::client
