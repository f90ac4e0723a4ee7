#pragma once
// What the capture code asks the window system: the physical displays as
// offered for screen OCR, and the rectangles of the application's own windows
// that a capture must never read.

#include <chrono>
#include <vector>

#include "client/app_handle/app_handle.h"
#include "core/contract/auto_ocr.h"
#include "platform/screen/screen.h"

namespace kavrel::client::screen_capture {

using ops::OcrMonitor;
using records::ScreenRect;

// The displays in the screen's order: the server's name for each (else
// "Display " and its position from 1), index = position from 0, bounds and
// scale factor. The all-displays entry is not added here. Empty when the
// screen lists none or cannot be reached (logged once per call).
std::vector<OcrMonitor> physical_monitors(platform::screen::ScreenHost& screen);

// The outer frames of the application's visible windows, in physical pixels.
// A window that is hidden, or that cannot be asked its visibility, position or
// size, is skipped. Callable from any thread: the windows are measured on the
// main loop (at once when called there). When the main loop does not get to it
// within `wait` (it is busy, or waits for the very engine call being
// answered), the last list measured is returned instead.
std::vector<ScreenRect> exclusions(AppHandle& app,
                                   std::chrono::milliseconds wait = std::chrono::milliseconds{250});

// The measurement itself; on the main loop only.
std::vector<ScreenRect> measure_exclusions(AppHandle& app);

}  // namespace kavrel::client::screen_capture
