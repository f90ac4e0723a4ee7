#pragma once
// When the overlay window ("overlay") is shown and hidden: the bodies of the
// show and hide commands, the refusal to show it while the screen-area
// selector is open, and the automatic hide while screen translation works.
//
// The application's belief whether the overlay is visible is `visible` (the
// application state's flag), not a query of the window. The bodies here run
// on the main loop (`AppHandle::run_on_main`); `apply_visibility` carries
// itself there and waits.

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/overlay/restore_state.h"

namespace kavrel::client::overlay {

inline constexpr std::string_view kOverlayLabel = "overlay";
inline constexpr std::string_view kAreaSelectorLabel = "ocr-region";
inline constexpr std::string_view kWindowNotFound = "Overlay window not found";
// Reasons with a meaning of their own.
inline constexpr std::string_view kReasonAreaSelector = "area-selector";
inline constexpr std::string_view kReasonExclusiveFullscreen = "exclusive-fullscreen";
inline constexpr std::string_view kReasonFullscreenStart = "fullscreen-start";

// What the visibility logic works on.
struct OverlayEnv {
  AppHandle& app;
  std::atomic<bool>& visible;
  auto_ocr::CaptureProbe probe;
};

using Done = std::expected<void, std::string>;

// True when no "ocr-region" window exists.
bool overlay_auto_show_allowed(AppHandle& app);
// Whether an automatic hide left a restore pending.
bool overlay_restore_pending();

// Hides a visible overlay for `reason` and (except for "area-selector")
// records where it stood and whether a restore is pending (`force`, or screen
// capture busy). A missing or already hidden overlay only clears the flag.
// Any thread: carried to the main loop and waited for (at most 5 s).
Done apply_visibility(const OverlayEnv& env, std::string_view reason, bool force);

// The log label of a hide reason: "unspecified" without one, "other" for an
// empty one, one over 32 bytes or one with a byte outside "a".."z" and "-".
std::string_view hide_reason_label(const std::optional<std::string>& reason);

// Main-loop bodies.
Done apply_visibility_here(const OverlayEnv& env, std::string_view reason, bool force);
// `where_it_stood`: the overlay comes back where it stood before something hid it for a moment (the
// area selector), and is not moved off the main window first; only an overlay that would stand over
// the area being read (one just chosen under it) moves. Either way it never covers that area.
enum class ShowPlace { keep_clear_of_main, where_it_stood };
Done show_overlay_here(const OverlayEnv& env, ShowPlace place = ShowPlace::keep_clear_of_main);
Done hide_overlay_here(const OverlayEnv& env, const std::optional<std::string>& reason);

}  // namespace kavrel::client::overlay
