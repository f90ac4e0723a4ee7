#pragma once
// Where the overlay window stands: the bodies of the position and size
// commands and the nine preset places on a chosen display. Coordinates and
// sizes are physical pixels of outer position and outer size. The bodies run
// on the main loop (`AppHandle::run_on_main`).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/app_handle/app_handle.h"
#include "core/records/screen_rect.h"

namespace kavrel::client::overlay {

// The margin between a preset place and the display's edge.
inline constexpr std::int32_t kPresetMargin = 20;
inline constexpr std::string_view kMonitorNotFound = "Monitor not found";

// [x, y, width, height]
struct OverlayGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const OverlayGeometry&, const OverlayGeometry&) = default;
};

// One axis of keeping a window on a display: `v` (the window's left or top
// edge) held between the display's start and its end minus the window's
// extent; the display's start when the window is not smaller than the display.
std::int32_t keep_on_display(std::int64_t v, std::int64_t start, std::uint32_t span, std::uint32_t extent);

// The top-left corner for preset `name` of a window of `size` on `monitor`,
// kept on the display; none for a name outside the nine.
std::optional<PhysicalPoint> preset_position(std::string_view name, const MonitorArea& monitor, PhysicalSize size);

// An area of the display the overlay should leave in sight when it moves (the chat box that screen
// translation reads): its top-left corner and size.
struct KeptInSight {
  PhysicalPoint at;
  PhysicalSize size;
};

// Where the overlay goes on a screen without a compositor, where it is an opaque
// box: the preset `name` when it leaves the main window at `main_at` (of
// `main_size`) uncovered (and `in_sight`, see place_clear_of); else the nearest
// place of the display beside, above or below the main window; else, where no free band holds the whole overlay,
// the largest overlay (at least `kMinClearSize`) that one holds, narrowed or
// lowered; else the preset that covers the least of the main window, the upper
// places first. `moved` tells a place other than the asked preset's. None for
// an unknown name.
inline constexpr std::int32_t kMainGap = 8;  // between the overlay and the main window
inline constexpr PhysicalSize kMinClearSize{240, 120};
struct PresetPlace {
  std::string_view name;
  PhysicalPoint at;
  PhysicalSize size;
  bool moved = false;
  friend bool operator==(const PresetPlace&, const PresetPlace&) = default;
};
std::optional<PresetPlace> preset_clear_of(std::string_view name, const MonitorArea& monitor, PhysicalSize size,
                                           PhysicalPoint main_at, PhysicalSize main_size,
                                           std::optional<KeptInSight> in_sight = std::nullopt);

// The same for an overlay that stands at `at` (`name` goes into the answer as it is). Where a place
// beside the main window also leaves `in_sight` uncovered, the nearest such place is taken; where
// none does, the corner of the display that covers the least of `in_sight` (at the overlay's own
// size) when it covers less of it than the place chosen as if there were no such area, else that place.
PresetPlace place_clear_of(PhysicalPoint at, std::string_view name, const MonitorArea& monitor, PhysicalSize size,
                           PhysicalPoint main_at, PhysicalSize main_size,
                           std::optional<KeptInSight> in_sight = std::nullopt);

// The area that screen translation reads and the display it lies on (physical pixels): the area of
// the run that reads now, or else the one the player chose last. The overlay is never put over it.
// Set by the arrangement of a run's output windows and by the area selector; any thread.
struct AreaRead {
  records::ScreenRect area;
  records::ScreenRect monitor;
  friend bool operator==(const AreaRead&, const AreaRead&) = default;
};
void set_area_read(std::optional<AreaRead> read);
std::optional<AreaRead> area_read();

// Where an overlay of `size` that stands at `at` goes so as not to cover `read`: where it stands when
// it covers none of it, else the corner of the area's display that covers the least of it (the rule
// of the OCR result window) when that covers less of it than where it stands.
PhysicalPoint off_area_read(PhysicalPoint at, PhysicalSize size, const AreaRead& read);

// Before the overlay is shown where it stands (its first place at launch, or where the last session
// left it), and when screen translation starts reading: an overlay over the area being read moves
// off it (see off_area_read); on a screen without a compositor, an overlay that would cover the
// visible main window (and take the clicks of its controls) is moved beside it first, where it can
// leaving the area being read uncovered (see place_clear_of). Main loop.
void keep_overlay_clear_here(AppHandle& app);
// The same, but only for an overlay that covers the area being read: one that stood elsewhere keeps
// its place. Main loop.
void keep_overlay_off_area_read_here(AppHandle& app);

// As the main window moves, on a screen without a compositor, the overlay keeps its place beside
// it: one the application put beside the main window goes along with it (kept on its display, off
// the area being read), and one the main window comes over is moved beside it. Once the player
// dragged the overlay by hand (overlay_dragged_by_hand), it keeps the player's place until it is
// put at a preset again. Main loop; overlay_dragged_by_hand any thread.
void main_window_moved_here(AppHandle& app);
void overlay_dragged_by_hand();

// Main-loop bodies. None from get: there is no overlay window.
std::expected<std::optional<OverlayGeometry>, std::string> get_overlay_position_here(AppHandle& app);
std::expected<void, std::string> set_overlay_position_here(AppHandle& app, std::int32_t x, std::int32_t y);
std::expected<void, std::string> set_overlay_size_here(AppHandle& app, std::uint32_t width, std::uint32_t height);
std::expected<void, std::string> position_overlay_preset_here(AppHandle& app, std::string_view name,
                                                              std::optional<std::uint64_t> monitor_index);

}  // namespace kavrel::client::overlay
