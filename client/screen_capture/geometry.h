#pragma once
// The geometry the capture and selection code shares: the all-displays entry
// that spans every physical display, blacking the application's own windows
// out of a frame, and whether an area is wholly covered by a set of
// rectangles. Pure functions, callable from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/contract/auto_ocr.h"
#include "core/records/screen_rect.h"

namespace kavrel::client::screen_capture::geometry {

using ops::OcrMonitor;
using records::ScreenRect;

// The name of the all-displays entry begins with this; nothing else tells it
// from a physical display.
inline constexpr std::string_view kAllDisplaysPrefix = "__kavrel_all_displays__";

bool is_all_displays(const OcrMonitor& monitor) noexcept;

// The common part of two rectangles; none when they do not overlap (touching
// edges do not overlap).
std::optional<ScreenRect> intersect(const ScreenRect& a, const ScreenRect& b) noexcept;

// Whether `inner` lies wholly inside `outer` (edges may touch).
bool contains(const ScreenRect& outer, const ScreenRect& inner) noexcept;

// With two or more displays whose union box passes the capture size rule,
// appends the all-displays entry: index = the count before appending, the
// union box, scale 1, and a name that fingerprints the layout
// (prefix + "name:ScreenRect { ... }:scale" per display, joined by "|"), so a
// saved choice of it stops matching once the displays change.
void append_all_displays(std::vector<OcrMonitor>& monitors);

// Zeroes the colour bytes (the first three of each pixel; a fourth, alpha,
// keeps its value) of every pixel of `pixels` that lies in one of
// `exclusions`. `pixels` shows `frame` (row 0 at frame.y, column 0 at
// frame.x) in rows of `stride` bytes; `bytes_per_pixel` is 3 or 4. Rows or
// pixels beyond the end of `pixels` are left alone.
void mask(std::span<std::uint8_t> pixels, std::size_t stride, std::size_t bytes_per_pixel, const ScreenRect& frame,
          std::span<const ScreenRect> exclusions);

// True when every pixel of `area` lies inside at least one of `rects`. False
// for an empty list or when none of them touches the area.
bool fully_covered(const ScreenRect& area, std::span<const ScreenRect> rects);

}  // namespace kavrel::client::screen_capture::geometry
