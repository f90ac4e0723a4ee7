#include "client/overlay/restore_state.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "client/overlay/placement.h"
#include "client/session_state/session_state.h"

namespace kavrel::client {

namespace {

struct Record {
  std::mutex mutex;
  OverlayRestoreState state;
};

Record& record() {
  static Record r;
  return r;
}

constexpr std::string_view kAreaSelector = "ocr-region";

std::int32_t narrow(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// The display that holds the point (cx2 / 2, cy2 / 2): the coordinates come
// doubled so that half pixels compare exactly.
std::optional<MonitorArea> display_holding(const std::vector<MonitorArea>& displays, std::int64_t cx2,
                                           std::int64_t cy2) {
  for (const auto& m : displays) {
    const std::int64_t left = 2 * std::int64_t{m.position.x};
    const std::int64_t top = 2 * std::int64_t{m.position.y};
    if (cx2 >= left && cy2 >= top && cx2 < left + 2 * std::int64_t{m.size.width} &&
        cy2 < top + 2 * std::int64_t{m.size.height})
      return m;
  }
  return std::nullopt;
}

// The display a window stands on now: the one holding its centre, else the
// one it shares the most area with; none when its frame cannot be read or it
// lies off every display.
std::optional<MonitorArea> display_of_window(AppHandle& app, std::string_view label,
                                             const std::vector<MonitorArea>& displays) {
  auto at = app.outer_position(label);
  auto size = app.outer_size(label);
  if (!at || !size) return std::nullopt;
  if (auto holding = display_holding(displays, 2 * std::int64_t{at->x} + size->width,
                                     2 * std::int64_t{at->y} + size->height))
    return holding;
  std::optional<MonitorArea> best;
  std::int64_t most = 0;
  for (const auto& m : displays) {
    const std::int64_t w = std::min(std::int64_t{at->x} + size->width, std::int64_t{m.position.x} + m.size.width) -
                           std::max<std::int64_t>(at->x, m.position.x);
    const std::int64_t h = std::min(std::int64_t{at->y} + size->height, std::int64_t{m.position.y} + m.size.height) -
                           std::max<std::int64_t>(at->y, m.position.y);
    if (w > 0 && h > 0 && w * h > most) {
      most = w * h;
      best = m;
    }
  }
  return best;
}

}  // namespace

namespace overlay_restore {

OverlayRestoreState snapshot() {
  std::lock_guard lock(record().mutex);
  return record().state;
}

void record_hide(std::optional<HiddenPlacement> placement, bool pending) {
  std::lock_guard lock(record().mutex);
  record().state.hidden_placement = placement;
  record().state.restore_pending = pending;
}

void reset() {
  std::lock_guard lock(record().mutex);
  record().state = {};
}

}  // namespace overlay_restore

namespace fullscreen_restore {

void forget(ForgetMode mode) {
  std::lock_guard lock(record().mutex);
  record().state.restore_pending = false;
  if (mode == ForgetMode::full) record().state.screen_start_ended.reset();
}

void placed() {
  std::lock_guard lock(record().mutex);
  record().state.hidden_placement.reset();
}

std::optional<PhysicalPoint> hidden_position(AppHandle& app, std::string_view label) {
  std::optional<HiddenPlacement> placement;
  {
    std::lock_guard lock(record().mutex);
    placement = record().state.hidden_placement;
  }
  if (!placement) return std::nullopt;
  auto current = app.outer_size(label);
  if (!current) return std::nullopt;
  const PhysicalSize was = placement->size.value_or(*current);
  const std::int64_t rx = placement->x;
  const std::int64_t ry = placement->y;
  const std::int64_t x = rx + (static_cast<std::int64_t>(was.width) - current->width) / 2;

  // The display that holds the centre of the recorded box; when that display
  // is gone, the one the window stands on now.
  std::optional<MonitorArea> on;
  if (auto displays = app.monitors()) {
    on = display_holding(*displays, 2 * rx + was.width, 2 * ry + was.height);
    if (!on) on = display_of_window(app, label, *displays);
  }
  if (!on) return PhysicalPoint{narrow(x), narrow(ry)};

  const std::int64_t mx = on->position.x;
  const std::int64_t my = on->position.y;
  // A box whose centre lies above the display's centre keeps its top edge,
  // any other its bottom edge.
  const bool upper = 2 * ry + was.height < 2 * my + on->size.height;
  const std::int64_t y = upper ? ry : ry + static_cast<std::int64_t>(was.height) - current->height;
  return PhysicalPoint{overlay::keep_on_display(x, mx, on->size.width, current->width),
                       overlay::keep_on_display(y, my, on->size.height, current->height)};
}

void screen_start_began(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(record().mutex);
  record().state.screen_start_began = now;
}

void screen_start_ended(bool succeeded, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(record().mutex);
  record().state.screen_start_began.reset();
  if (succeeded) {
    record().state.screen_start_ended = now;
  } else {
    record().state.screen_start_ended.reset();
  }
}

void clear_screen_start_ended() {
  std::lock_guard lock(record().mutex);
  record().state.screen_start_ended.reset();
}

}  // namespace fullscreen_restore

namespace auto_ocr {

bool screen_capture_busy(AppHandle& app, const CaptureProbe& probe, std::chrono::steady_clock::time_point now) {
  if (probe.session && probe.session->snapshot().phase != SessionPhase::idle) return true;
  if (probe.live_capture_session && probe.live_capture_session()) return true;
  if (probe.open_area_selector && probe.open_area_selector()) return true;
  if (app.has_window(kAreaSelector)) return true;
  std::lock_guard lock(record().mutex);
  const auto& s = record().state;
  using std::chrono::seconds;
  // A clock that reads earlier than the mark counts as no time passed.
  if (s.screen_start_began && (now < *s.screen_start_began || now - *s.screen_start_began < seconds(30))) return true;
  if (s.screen_start_ended && (now < *s.screen_start_ended || now - *s.screen_start_ended < seconds(2))) return true;
  return false;
}

}  // namespace auto_ocr

}  // namespace kavrel::client
