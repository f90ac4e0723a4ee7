#include "client/overlay/placement.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "client/overlay/click_through.h"
#include "client/overlay/ocr_output.h"
#include "client/overlay/enforcement.h"
#include "client/overlay/restore_state.h"
#include "client/overlay/visibility.h"
#include "core/log/log.h"

namespace kavrel::client::overlay {

namespace {

std::unexpected<std::string> not_found() { return std::unexpected(std::string(kWindowNotFound)); }

// How the overlay's place relates to the main window's: where the main window stood when the
// application last put the overlay beside it (none while the overlay stands where the player or
// a preset put it), and whether the player has dragged it by hand since.
struct Following {
  std::mutex lock;
  std::optional<PhysicalPoint> beside_main_at;
  bool by_hand = false;
  bool told_by_hand = false;  // the log said once that the player's place is kept
};

Following& following() {
  static Following f;
  return f;
}

void put_beside(PhysicalPoint main_at) {
  Following& f = following();
  std::lock_guard g(f.lock);
  f.beside_main_at = main_at;
  f.by_hand = false;
}

void put_elsewhere(bool by_hand) {
  Following& f = following();
  std::lock_guard g(f.lock);
  f.beside_main_at.reset();
  f.by_hand = by_hand;
  f.told_by_hand = false;
}

// The area that two rectangles share, in square pixels.
std::int64_t shared_area(PhysicalPoint a, PhysicalSize as, PhysicalPoint b, PhysicalSize bs) {
  const std::int64_t w = std::min<std::int64_t>(std::int64_t{a.x} + as.width, std::int64_t{b.x} + bs.width) -
                         std::max<std::int64_t>(a.x, b.x);
  const std::int64_t h = std::min<std::int64_t>(std::int64_t{a.y} + as.height, std::int64_t{b.y} + bs.height) -
                         std::max<std::int64_t>(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// The display `at` stands on, else the first; none without displays.
const MonitorArea* display_of(const std::vector<MonitorArea>& displays, PhysicalPoint at) {
  if (displays.empty()) return nullptr;
  for (const MonitorArea& d : displays) {
    if (at.x >= d.position.x && at.y >= d.position.y && at.x < d.position.x + std::int64_t{d.size.width} &&
        at.y < d.position.y + std::int64_t{d.size.height})
      return &d;
  }
  return &displays.front();
}

// The area being read as the placement sees it.
std::optional<KeptInSight> in_sight_of(const std::optional<AreaRead>& read) {
  if (!read) return std::nullopt;
  return KeptInSight{PhysicalPoint{read->area.x, read->area.y}, PhysicalSize{read->area.width, read->area.height}};
}

// Where the overlay of `size` standing at `at` goes to keep clear (see keep_overlay_clear_here): on a
// screen without a compositor, beside the visible main window when it covers that window or the area
// being read; elsewhere off the area being read. None where it may stay.
struct ClearPlace {
  PhysicalPoint at;
  PhysicalSize size;
  std::optional<PhysicalPoint> beside;  // where the main window stands, when put beside it
  std::string_view covered;             // what it would have covered, for the log
};

std::optional<ClearPlace> clear_place(AppHandle& app, PhysicalPoint at, PhysicalSize size) {
  const std::optional<AreaRead> read = area_read();
  if (app.composited().value_or(true) || !app.is_visible("main").value_or(false)) {
    if (!read) return std::nullopt;
    const PhysicalPoint off = off_area_read(at, size, *read);
    if (off == at) return std::nullopt;
    return ClearPlace{off, size, std::nullopt, "the area being read"};
  }
  auto main_at = app.outer_position("main");
  auto main_size = app.outer_size("main");
  auto displays = app.monitors();
  if (!main_at || !main_size || !displays) return std::nullopt;
  const MonitorArea* monitor = display_of(*displays, at);
  if (!monitor) return std::nullopt;
  const PresetPlace clear = place_clear_of(at, "", *monitor, size, *main_at, *main_size, in_sight_of(read));
  if (!clear.moved) return std::nullopt;
  return ClearPlace{clear.at, clear.size, *main_at,
                    shared_area(at, size, *main_at, *main_size) != 0 ? "the main window" : "the area being read"};
}

// Puts the overlay, which stands at `was` (of `size`), at `clear`, the place kept clear of where it
// would stand (`from`); false when the window refused.
bool put_clear(AppHandle& app, PhysicalPoint was, PhysicalPoint from, PhysicalSize size, const ClearPlace& clear) {
  if (clear.size != size) (void)app.set_content_size(kOverlayLabel, clear.size);
  if (clear.at != was) {
    if (auto moved = app.set_outer_position(kOverlayLabel, clear.at); !moved) {
      KLOG_WARN("[OVERLAY] the overlay at ({}, {}) covers {} and could not be moved: {}", from.x, from.y, clear.covered,
                moved.error());
      return false;
    }
  }
  if (clear.beside) {
    put_beside(*clear.beside);
    KLOG_INFO("[OVERLAY] no compositor: the overlay at ({}, {}) would cover {}; shown beside it at ({}, {}), {}x{}",
              from.x, from.y, clear.covered, clear.at.x, clear.at.y, clear.size.width, clear.size.height);
  } else {
    put_elsewhere(false);
    KLOG_INFO("[OVERLAY] the overlay at ({}, {}) would cover the area being read; moved to ({}, {})", from.x, from.y,
              clear.at.x, clear.at.y);
  }
  return true;
}

// The overlay of `size` standing at `at`, moved where it keeps clear (see clear_place).
void keep_clear_from(AppHandle& app, PhysicalPoint at, PhysicalSize size) {
  if (auto clear = clear_place(app, at, size)) (void)put_clear(app, at, at, size, *clear);
}

// The area being read: one record per process.
struct Read {
  std::mutex lock;
  std::optional<AreaRead> read;
};

Read& read_record() {
  static Read r;
  return r;
}

}  // namespace

std::int32_t keep_on_display(std::int64_t v, std::int64_t start, std::uint32_t span, std::uint32_t extent) {
  const std::int64_t kept = extent >= span ? start : std::clamp<std::int64_t>(v, start, start + span - extent);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(kept, INT32_MIN, INT32_MAX));
}

std::optional<PhysicalPoint> preset_position(std::string_view name, const MonitorArea& monitor, PhysicalSize size) {
  // The sizes take part as 32-bit signed values; the sums are kept wide so no
  // extreme display overflows them. Division by 2 drops the fraction toward zero.
  const std::int64_t mx = monitor.position.x, my = monitor.position.y;
  const std::int64_t mw = static_cast<std::int32_t>(monitor.size.width);
  const std::int64_t mh = static_cast<std::int32_t>(monitor.size.height);
  const std::int64_t w = static_cast<std::int32_t>(size.width);
  const std::int64_t h = static_cast<std::int32_t>(size.height);
  const std::int64_t left = mx + kPresetMargin, center_x = mx + (mw - w) / 2, right = mx + mw - w - kPresetMargin;
  const std::int64_t top = my + kPresetMargin, middle_y = my + (mh - h) / 2, bottom = my + mh - h - kPresetMargin;
  struct Place {
    std::string_view name;
    std::int64_t x, y;
  };
  const std::array<Place, 9> places{{{"top-left", left, top},
                                      {"top-center", center_x, top},
                                      {"top-right", right, top},
                                      {"middle-left", left, middle_y},
                                      {"center", center_x, middle_y},
                                      {"middle-right", right, middle_y},
                                      {"bottom-left", left, bottom},
                                      {"bottom-center", center_x, bottom},
                                      {"bottom-right", right, bottom}}};
  auto it = std::find_if(places.begin(), places.end(), [&](const Place& p) { return p.name == name; });
  if (it == places.end()) return std::nullopt;
  return PhysicalPoint{keep_on_display(it->x, mx, monitor.size.width, size.width),
                       keep_on_display(it->y, my, monitor.size.height, size.height)};
}

std::optional<PresetPlace> preset_clear_of(std::string_view name, const MonitorArea& monitor, PhysicalSize size,
                                           PhysicalPoint main_at, PhysicalSize main_size,
                                           std::optional<KeptInSight> in_sight) {
  auto asked = preset_position(name, monitor, size);
  if (!asked) return std::nullopt;
  return place_clear_of(*asked, name, monitor, size, main_at, main_size, in_sight);
}

void set_area_read(std::optional<AreaRead> read) {
  Read& r = read_record();
  std::lock_guard g(r.lock);
  r.read = read;
}

std::optional<AreaRead> area_read() {
  Read& r = read_record();
  std::lock_guard g(r.lock);
  return r.read;
}

PhysicalPoint off_area_read(PhysicalPoint at, PhysicalSize size, const AreaRead& read) {
  const PhysicalPoint area_at{read.area.x, read.area.y};
  const PhysicalSize area_size{read.area.width, read.area.height};
  const std::int64_t covered = shared_area(at, size, area_at, area_size);
  if (covered == 0) return at;
  const PhysicalPoint corner = auto_ocr::result_window_position(read.monitor, read.area, size);
  return shared_area(corner, size, area_at, area_size) < covered ? corner : at;
}

PresetPlace place_clear_of(PhysicalPoint asked, std::string_view name, const MonitorArea& monitor, PhysicalSize size,
                           PhysicalPoint main_at, PhysicalSize main_size, std::optional<KeptInSight> in_sight) {
  // A place that covers the area kept in sight is passed over.
  const auto hides = [&](PhysicalPoint p, PhysicalSize s) {
    return in_sight && shared_area(p, s, in_sight->at, in_sight->size) != 0;
  };
  // Where the area is kept in sight: the place chosen without it, unless that place hides it (an
  // overlay that stands over it, beside the main window, is moved off it too).
  std::optional<PresetPlace> plain;
  if (in_sight) {
    plain = place_clear_of(asked, name, monitor, size, main_at, main_size);
    if (!hides(plain->at, plain->size)) return *plain;
  }
  if (shared_area(asked, size, main_at, main_size) == 0 && !hides(asked, size)) return PresetPlace{name, asked, size, false};

  // The free bands of the display around the main window, each as the range
  // that the overlay's near edge may take along the band's axis.
  const std::int64_t mx = monitor.position.x, my = monitor.position.y;
  const std::int64_t mr = mx + monitor.size.width, mb = my + monitor.size.height;
  const std::int64_t wl = main_at.x, wt = main_at.y;
  const std::int64_t wr = wl + main_size.width, wb = wt + main_size.height;
  const std::int64_t ax = asked.x, ay = asked.y;
  struct Side {
    bool horizontal;  // beside the main window (left or right) rather than above or below it
    std::int64_t lo, hi;  // the band on its axis: the overlay lies within [lo, hi)
  };
  const std::array<Side, 4> sides{{{true, mx, wl - kMainGap},
                                   {true, wr + kMainGap, mr},
                                   {false, my, wt - kMainGap},
                                   {false, wb + kMainGap, mb}}};
  // In a band, at `other` on the other axis (the asked place's unless given), kept on the display.
  auto at_in = [&](const Side& side, PhysicalSize s, std::optional<std::int64_t> other = std::nullopt) -> PhysicalPoint {
    const std::int64_t extent = side.horizontal ? s.width : s.height;
    const std::int64_t want = side.horizontal ? ax : ay;
    // Where the band leaves room, keep the margin to the display's edge.
    std::int64_t lo = side.lo, hi = side.hi - extent;
    if (side.lo == (side.horizontal ? mx : my)) lo = std::min(lo + kPresetMargin, hi);
    if (side.hi == (side.horizontal ? mr : mb)) hi = std::max(hi - kPresetMargin, lo);
    const std::int64_t v = std::clamp(want, lo, std::max(lo, hi));
    if (side.horizontal)
      return {static_cast<std::int32_t>(v), keep_on_display(other.value_or(ay), my, monitor.size.height, s.height)};
    return {keep_on_display(other.value_or(ax), mx, monitor.size.width, s.width), static_cast<std::int32_t>(v)};
  };
  auto distance = [&](PhysicalPoint p) { return std::abs(p.x - ax) + std::abs(p.y - ay); };
  // Along a band, the places tried: the asked place's; with an area kept in sight, also the main
  // window's edges and the display's, so that a place beside the main window off that area is found.
  auto others = [&](const Side& side, PhysicalSize s) {
    std::vector<std::optional<std::int64_t>> out{std::nullopt};
    if (!in_sight) return out;
    const std::int64_t extent = side.horizontal ? s.height : s.width;
    const std::int64_t start = side.horizontal ? my : mx, end = side.horizontal ? mb : mr;
    const std::int64_t near = side.horizontal ? wt : wl, far = side.horizontal ? wb : wr;
    for (std::int64_t v : {near, far - extent, start + kPresetMargin, end - extent - kPresetMargin}) out.emplace_back(v);
    return out;
  };

  // The nearest place at the overlay's own size.
  std::optional<PresetPlace> best;
  for (const Side& side : sides) {
    const std::int64_t room = side.hi - side.lo;
    if (room < (side.horizontal ? std::int64_t{size.width} : std::int64_t{size.height})) continue;
    for (const auto& other : others(side, size)) {
      const PhysicalPoint at = at_in(side, size, other);
      if (shared_area(at, size, main_at, main_size) != 0 || hides(at, size)) continue;
      if (!best || distance(at) < distance(best->at)) best = PresetPlace{name, at, size, true};
    }
  }
  if (best) return *best;

  // No band holds the whole overlay: the largest overlay that a band holds,
  // narrowed beside the main window or lowered above or below it.
  std::int64_t best_area = 0;
  for (const Side& side : sides) {
    const std::int64_t room = side.hi - side.lo - 2 * kPresetMargin;
    PhysicalSize s = size;
    if (side.horizontal) {
      if (room < kMinClearSize.width) continue;
      s.width = static_cast<std::uint32_t>(std::min<std::int64_t>(size.width, room));
    } else {
      if (room < kMinClearSize.height) continue;
      s.height = static_cast<std::uint32_t>(std::min<std::int64_t>(size.height, room));
    }
    if (s.width > monitor.size.width || s.height > monitor.size.height) continue;
    const PhysicalPoint at = at_in(side, s);
    if (shared_area(at, s, main_at, main_size) != 0 || hides(at, s)) continue;
    const std::int64_t area = std::int64_t{s.width} * s.height;
    if (area > best_area || (area == best_area && best && distance(at) < distance(best->at))) {
      best_area = area;
      best = PresetPlace{name, at, s, true};
    }
  }
  if (best) return *best;

  // No place beside it leaves the area in sight: the corner of the display that covers the least of
  // the area, where that covers less of it than the place chosen without it.
  if (plain) {
    const records::ScreenRect display{monitor.position.x, monitor.position.y, monitor.size.width, monitor.size.height};
    const records::ScreenRect area{in_sight->at.x, in_sight->at.y, in_sight->size.width, in_sight->size.height};
    const PhysicalPoint corner = auto_ocr::result_window_position(display, area, size);
    if (shared_area(corner, size, in_sight->at, in_sight->size) <
        shared_area(plain->at, plain->size, in_sight->at, in_sight->size))
      return PresetPlace{name, corner, size, true};
    return *plain;
  }

  // Not even a small overlay fits beside it: the preset that covers the least of it.
  static constexpr std::array<std::string_view, 9> kOrder{"top-left",    "top-center",   "top-right",
                                                          "middle-left", "middle-right", "bottom-left",
                                                          "bottom-right", "center",      "bottom-center"};
  PresetPlace fallback{name, asked, size, false};
  std::int64_t least = shared_area(asked, size, main_at, main_size);
  for (std::string_view other : kOrder) {
    auto at = preset_position(other, monitor, size);
    const std::int64_t covered = shared_area(*at, size, main_at, main_size);
    if (covered < least) {
      least = covered;
      fallback = PresetPlace{other, *at, size, true};
    }
  }
  return fallback;
}

void keep_overlay_clear_here(AppHandle& app) {
  if (!app.has_window(kOverlayLabel)) return;
  auto at = app.outer_position(kOverlayLabel);
  auto size = app.outer_size(kOverlayLabel);
  if (!at || !size) return;
  keep_clear_from(app, *at, *size);
}

void keep_overlay_off_area_read_here(AppHandle& app) {
  const std::optional<AreaRead> read = area_read();
  if (!read || !app.has_window(kOverlayLabel)) return;
  auto at = app.outer_position(kOverlayLabel);
  auto size = app.outer_size(kOverlayLabel);
  if (!at || !size || off_area_read(*at, *size, *read) == *at) return;
  keep_clear_from(app, *at, *size);
}

void overlay_dragged_by_hand() {
  put_elsewhere(true);
  KLOG_INFO("[OVERLAY] moved by hand: it keeps its place as the main window moves");
}

void main_window_moved_here(AppHandle& app) {
  if (app.composited().value_or(true) || !app.has_window(kOverlayLabel)) return;
  if (!app.is_visible(kOverlayLabel).value_or(false) || !app.is_visible("main").value_or(false)) return;
  auto main_at = app.outer_position("main");
  auto at = app.outer_position(kOverlayLabel);
  auto size = app.outer_size(kOverlayLabel);
  if (!main_at || !at || !size) return;
  std::optional<PhysicalPoint> before;
  {
    Following& f = following();
    std::lock_guard g(f.lock);
    if (f.by_hand) {
      if (!std::exchange(f.told_by_hand, true))
        KLOG_INFO("[OVERLAY] the main window moved; the overlay keeps the place the player gave it");
      return;
    }
    before = f.beside_main_at;
  }
  PhysicalPoint stands = *at;
  bool follows = false;
  if (before && *before != *main_at) {
    // Beside the main window by the application's choice: it goes along, kept on its display.
    auto displays = app.monitors();
    const MonitorArea* monitor = displays ? display_of(*displays, *at) : nullptr;
    if (monitor) {
      stands.x = keep_on_display(std::int64_t{at->x} + main_at->x - before->x, monitor->position.x, monitor->size.width,
                                 size->width);
      stands.y = keep_on_display(std::int64_t{at->y} + main_at->y - before->y, monitor->position.y, monitor->size.height,
                                 size->height);
      follows = true;
    }
  }
  // Where it would stand then covers the main window (a display's edge held it, or the main window
  // came over it) or the area being read: beside it, off that area. It moves once, straight there,
  // never through a place over the area being read.
  if (auto clear = clear_place(app, stands, *size)) {
    (void)put_clear(app, *at, stands, *size, *clear);
    return;
  }
  if (stands != *at) {
    if (auto moved = app.set_outer_position(kOverlayLabel, stands); !moved) {
      KLOG_WARN("[OVERLAY] the overlay could not follow the main window: {}", moved.error());
      return;
    }
    KLOG_DEBUG("[OVERLAY] follows the main window to ({}, {})", stands.x, stands.y);
  }
  if (follows) put_beside(*main_at);
}

std::expected<std::optional<OverlayGeometry>, std::string> get_overlay_position_here(AppHandle& app) {
  if (!app.has_window(kOverlayLabel)) return std::optional<OverlayGeometry>{};
  auto size = app.outer_size(kOverlayLabel);
  if (!size) return std::unexpected(std::move(size.error()));
  std::optional<PhysicalPoint> at;
  // A hidden overlay reports where it stood before an automatic hide.
  if (auto shown = app.is_visible(kOverlayLabel); shown && !*shown)
    at = fullscreen_restore::hidden_position(app, kOverlayLabel);
  if (!at) {
    auto position = app.outer_position(kOverlayLabel);
    if (!position) return std::unexpected(std::move(position.error()));
    at = *position;
  }
  return OverlayGeometry{at->x, at->y, size->width, size->height};
}

std::expected<void, std::string> set_overlay_position_here(AppHandle& app, std::int32_t x, std::int32_t y) {
  if (!app.has_window(kOverlayLabel)) return not_found();
  // Put back where it stood, it keeps how it stands to the main window; put at a place of its own, it stays there.
  auto was = app.outer_position(kOverlayLabel);
  if (auto moved = app.set_outer_position(kOverlayLabel, {x, y}); !moved) return std::unexpected(std::move(moved.error()));
  if (!was || was->x != x || was->y != y) {
    Following& f = following();
    std::lock_guard g(f.lock);
    f.beside_main_at.reset();
  }
  if (app.is_visible(kOverlayLabel).value_or(false)) fullscreen_restore::placed();
  KLOG_INFO("Overlay position set to ({}, {})", x, y);
  return {};
}

std::expected<void, std::string> set_overlay_size_here(AppHandle& app, std::uint32_t width, std::uint32_t height) {
  if (!app.has_window(kOverlayLabel)) return not_found();
  if (auto sized = app.set_content_size(kOverlayLabel, {width, height}); !sized)
    return std::unexpected(std::move(sized.error()));
  KLOG_INFO("Overlay size set to {}x{}", width, height);
  return {};
}

std::expected<void, std::string> position_overlay_preset_here(AppHandle& app, std::string_view name,
                                                              std::optional<std::uint64_t> monitor_index) {
  if (!app.has_window(kOverlayLabel)) return not_found();
  auto displays = app.monitors();
  if (!displays) return std::unexpected(std::move(displays.error()));
  const std::uint64_t index = monitor_index.value_or(0);
  if (index >= displays->size()) return std::unexpected(std::string(kMonitorNotFound));
  auto size = app.outer_size(kOverlayLabel);
  if (!size) return std::unexpected(std::move(size.error()));
  auto target = preset_position(name, (*displays)[index], *size);
  if (!target) return std::unexpected("Unknown position: " + std::string(name));
  std::string_view placed_at = name;
  std::optional<PhysicalSize> resized;
  std::optional<PhysicalPoint> beside;  // where the main window stands when the preset gives way to it
  const std::optional<AreaRead> read = area_read();
  // Without a compositor the overlay is an opaque box: it must not stand over the main window's page.
  if (!app.composited().value_or(true) && app.is_visible("main").value_or(false)) {
    auto main_at = app.outer_position("main");
    auto main_size = app.outer_size("main");
    if (main_at && main_size) {
      if (auto clear = preset_clear_of(name, (*displays)[index], *size, *main_at, *main_size, in_sight_of(read));
          clear && clear->moved) {
        const std::string_view covered =
            shared_area(*target, *size, *main_at, *main_size) != 0 ? "the main window" : "the area being read";
        beside = *main_at;
        placed_at = clear->name;
        *target = clear->at;
        if (clear->size != *size) resized = clear->size;
        if (clear->name != name)
          KLOG_INFO("[OVERLAY] no compositor: {} would cover {}; placed at {} instead", name, covered, clear->name);
        else
          KLOG_INFO("[OVERLAY] no compositor: {} would cover {}; placed beside it at ({}, {}), {}x{}", name, covered,
                    clear->at.x, clear->at.y, clear->size.width, clear->size.height);
      }
    }
  } else if (read) {
    // Where it stands in sight of everything, it still must not stand over the chat being read.
    if (const PhysicalPoint off = off_area_read(*target, *size, *read); off != *target) {
      KLOG_INFO("[OVERLAY] {} would cover the area being read; placed at ({}, {}) instead", name, off.x, off.y);
      *target = off;
    }
  }
  if (resized) {
    if (auto sized = app.set_content_size(kOverlayLabel, *resized); !sized)
      return std::unexpected(std::move(sized.error()));
  }
  if (auto moved = app.set_outer_position(kOverlayLabel, *target); !moved)
    return std::unexpected(std::move(moved.error()));
  // A preset is the player's choice of place: the overlay stands there, or beside the main window
  // when the preset gives way to it.
  if (beside) put_beside(*beside);
  else put_elsewhere(false);
  fullscreen_restore::placed();
  KLOG_INFO("Overlay positioned at {} ({}, {})", placed_at, target->x, target->y);
  return {};
}

void apply_click_through(AppHandle& app, bool locked) {
  app.run_on_main([&app, locked] {
    if (!app.has_window(kOverlayLabel)) {
      KLOG_WARN("[OVERLAY] click-through {}: no overlay window", locked);
      return;
    }
    if (auto set = app.set_ignore_cursor_events(kOverlayLabel, locked); set) {
      KLOG_INFO("[OVERLAY] click-through: {}", locked);
    } else {
      KLOG_WARN("[OVERLAY] click-through {} not applied: {}", locked, set.error());
    }
  });
}

void start_overlay_enforcement(AppHandle& app, EnforcementSlot& slot) {
  auto task = std::make_shared<EnforcementTask>();
  app.spawn([&app, task] { overlay_enforcement_loop(app, task); });
  std::shared_ptr<EnforcementTask> previous;
  {
    std::lock_guard lock(slot.mutex);
    previous = std::exchange(slot.task, task);
  }
  if (previous) previous->cancelled.store(true);
  KLOG_INFO("[OVERLAY] Gaming overlay mode enabled");
}

void stop_overlay_enforcement(EnforcementSlot& slot) {
  std::shared_ptr<EnforcementTask> running;
  {
    std::lock_guard lock(slot.mutex);
    running = std::exchange(slot.task, nullptr);
  }
  if (!running) return;
  running->cancelled.store(true);
  KLOG_INFO("[OVERLAY] Gaming overlay mode disabled");
}

namespace {

void enforcement_tick(AppHandle& app, const std::shared_ptr<EnforcementTask>& task,
                      std::chrono::steady_clock::time_point due) {
  if (task->cancelled.load()) return;
  app.run_on_main([&app, task] {
    if (task->cancelled.load() || !app.has_window(kOverlayLabel)) return;
    // A visibility that cannot be read is treated as visible.
    if (app.is_visible(kOverlayLabel).value_or(true)) (void)app.set_always_on_top(kOverlayLabel, true);
  });
  // The next tick is due one period after this one was; a late runtime gets
  // the missed ticks back to back.
  const auto next = due + kEnforcementPeriod;
  const auto now = std::chrono::steady_clock::now();
  const auto delay = next > now ? std::chrono::ceil<std::chrono::milliseconds>(next - now) : std::chrono::milliseconds(0);
  app.spawn_after(delay, [&app, task, next] { enforcement_tick(app, task, next); });
}

}  // namespace

void overlay_enforcement_loop(AppHandle& app, std::shared_ptr<EnforcementTask> task) {
  KLOG_INFO("[OVERLAY] Z-order enforcement started");
  enforcement_tick(app, task, std::chrono::steady_clock::now());
}

}  // namespace kavrel::client::overlay
