#pragma once
// The record of an automatic hide of the overlay: whether the front end may
// bring the overlay back and where it stood, plus the marks of a screen
// translation start. One record per process behind one mutex; the overlay's
// show and hide logic and the screen-translation start share it.
//
// `auto_ocr::screen_capture_busy` is the common test whether screen capture or
// screen translation is in progress now.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "client/app_handle/app_handle.h"

namespace kavrel::client {

class SessionStateManager;

// Where the overlay stood (outer position and size, physical pixels) just
// before an automatic hide. The size is absent when the shell did not report it.
struct HiddenPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<PhysicalSize> size;
  friend bool operator==(const HiddenPlacement&, const HiddenPlacement&) = default;
};

struct OverlayRestoreState {
  bool restore_pending = false;
  std::optional<HiddenPlacement> hidden_placement;
  std::optional<std::chrono::steady_clock::time_point> screen_start_began;
  std::optional<std::chrono::steady_clock::time_point> screen_start_ended;
};

namespace overlay_restore {
// A copy of the record (tests, logs).
OverlayRestoreState snapshot();
// Records an automatic hide: the placement (absent when the position could
// not be read) and whether a restore is pending.
void record_hide(std::optional<HiddenPlacement> placement, bool pending);
// Back to the empty record (tests).
void reset();
}  // namespace overlay_restore

namespace fullscreen_restore {

enum class ForgetMode : std::uint8_t {
  full,        // also forgets when the last screen start ended
  after_show,  // the overlay was shown
  at_start,    // a translation or screen-translation start while capture is idle
};

// No restore is pending any more.
void forget(ForgetMode mode);
// The user (or a screen-translation layout) placed the overlay: the recorded
// hidden placement is dropped.
void placed();
// Where a hidden overlay should be reported to stand: the recorded placement
// fitted to the window's current size (centred on the recorded box across,
// its top or bottom edge kept by which half of the display the box's centre
// lies in) and kept on the display that holds the recorded box's centre, else
// the display the window stands on now, else unbounded. None when nothing is
// recorded or the window's size cannot be read. Main thread; the windowing
// layer is asked with the record's lock released.
std::optional<PhysicalPoint> hidden_position(AppHandle& app, std::string_view label);
// The marks of a screen-translation start: `screen_start_began` before the
// engine is asked, `screen_start_ended` once the attempt is over. A start
// that succeeded leaves an end mark, so the capture still counts as busy for
// the moment before the run's own windows and capture take over; a failed
// one leaves nothing behind that keeps the overlay hidden.
void screen_start_began(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
void screen_start_ended(bool succeeded, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The automatic-OCR events that end a start forget its end mark.
void clear_screen_start_ended();

}  // namespace fullscreen_restore

namespace auto_ocr {

// What the busy test looks at besides the record and the windows.
struct CaptureProbe {
  // The translation session; null: there is none, so it is idle.
  const SessionStateManager* session = nullptr;
  // Whether the OCR host holds a live screen-capture session; empty: it never does.
  std::function<bool()> live_capture_session;
  // Whether the OCR host holds the state of an open area selector (set before
  // the selector's window exists); empty: it never does.
  std::function<bool()> open_area_selector;
};

// True while a translation session is preparing or running, a screen-capture
// session is live, the OCR host holds an open area selector or its window
// ("ocr-region") exists, a screen start began less than 30 s ago, or one ended
// less than 2 s ago.
bool screen_capture_busy(AppHandle& app, const CaptureProbe& probe,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace auto_ocr

}  // namespace kavrel::client
