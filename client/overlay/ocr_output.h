#pragma once
// Where an automatic OCR run shows its translated chat: the OCR result window
// "ocr-result" (placed in the corner of the display that covers least of the
// area being read, kept out of screen captures), or the overlay (shown, or
// kept hidden while the run wants it out of the way).

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/app_handle/app_handle.h"
#include "client/overlay/visibility.h"
#include "core/contract/auto_ocr.h"

namespace kavrel::client::auto_ocr {

using records::ScreenRect;

inline constexpr std::string_view kResultWindowLabel = "ocr-result";
// How long an engine thread waits for the main loop to arrange the windows.
inline constexpr std::chrono::seconds kArrangeBound{5};

// The result window as it is made: hidden, frameless, on top, never focused,
// out of screen captures, 480 x 340 (at least 300 x 200) logical pixels.
NewWindow result_window();

// The corner of `monitor`, 20 pixels in, where a window of `size` covers the
// least of `area`; ties go to top-right, then bottom-right, then top-left.
PhysicalPoint result_window_position(const ScreenRect& monitor, const ScreenRect& area, PhysicalSize size);

// Makes (once) or moves the result window to its corner and shows it. Main loop.
std::expected<void, std::string> show_result_window(AppHandle& app, const ScreenRect& monitor, const ScreenRect& area);
// Hides the result window when there is one; errors are ignored.
void hide_result_window(AppHandle& app);

// The area selector's window as its placement moves it and reads it back
// (physical pixels; main loop).
class SelectorSurface {
 public:
  virtual ~SelectorSurface() = default;
  // Moves the window's outer corner to the rectangle's x and y, then gives
  // its content the rectangle's size; the first failing step's error (the
  // size is not set when the move failed).
  virtual std::expected<void, std::string> place(const ScreenRect& rect) = 0;
  // The window's content position and size, or the first failing read's error.
  virtual std::expected<ScreenRect, std::string> placed() = 0;
};

// A SelectorSurface over the application's window with `label`.
class WindowSurface final : public SelectorSurface {
 public:
  WindowSurface(AppHandle& app, std::string label) : app_(app), label_(std::move(label)) {}
  std::expected<void, std::string> place(const ScreenRect& rect) override;
  std::expected<ScreenRect, std::string> placed() override;

 private:
  AppHandle& app_;
  std::string label_;
};

// Arranges the windows for `plan` on the main loop and waits for it (at most
// `bound`); `suppressed` remembers whether the overlay is kept hidden for the
// run. An error text when a window operation failed.
std::optional<std::string> prepare_output_windows(const overlay::OverlayEnv& env, std::atomic<bool>& suppressed,
                                                  const ops::OutputPlan& plan,
                                                  std::chrono::milliseconds bound = kArrangeBound);

}  // namespace kavrel::client::auto_ocr
