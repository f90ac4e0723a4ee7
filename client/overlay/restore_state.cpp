#include "client/overlay/restore_state.h"

#include <algorithm>
#include <mutex>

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
  const std::int64_t cx = rx + was.width / 2;
  const std::int64_t cy = ry + was.height / 2;
  const std::int64_t x = rx + (static_cast<std::int64_t>(was.width) - current->width) / 2;

  auto displays = app.monitors();
  const MonitorArea* on = nullptr;
  if (displays && !displays->empty()) {
    for (const auto& m : *displays) {
      if (cx >= m.position.x && cy >= m.position.y && cx < m.position.x + static_cast<std::int64_t>(m.size.width) &&
          cy < m.position.y + static_cast<std::int64_t>(m.size.height)) {
        on = &m;
        break;
      }
    }
    if (!on) {
      // The display the overlay stood on may be gone: fall back to the primary
      // one (the first when none is marked).
      auto primary = std::find_if(displays->begin(), displays->end(), [](const MonitorArea& m) { return m.primary; });
      on = primary != displays->end() ? &*primary : &displays->front();
    }
  }
  if (!on) return PhysicalPoint{narrow(x), narrow(ry)};

  const std::int64_t mx = on->position.x;
  const std::int64_t my = on->position.y;
  const bool upper = cy < my + static_cast<std::int64_t>(on->size.height) / 2;
  const std::int64_t y = upper ? ry : ry + static_cast<std::int64_t>(was.height) - current->height;
  return PhysicalPoint{overlay::keep_on_display(x, mx, on->size.width, current->width),
                       overlay::keep_on_display(y, my, on->size.height, current->height)};
}

void screen_start_began(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(record().mutex);
  record().state.screen_start_began = now;
}

void screen_start_ended(bool finished, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(record().mutex);
  record().state.screen_start_began.reset();
  if (finished) {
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
