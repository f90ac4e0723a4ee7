// The capture sources over this platform's screen layer.
#include <utility>

#include "client/screen_capture/geometry.h"
#include "client/screen_capture/ocr_sampler.h"
#include "client/screen_capture/registry.h"
#include "platform/screen/screen.h"

namespace kavrel::client::screen_capture {

namespace {

namespace scr = platform::screen;

// One source per session, with the screen host shared. `frame_` holds the caller's pixel buffer
// only during a capture, so calls on one source must not overlap.
class ScreenSource final : public CaptureSource {
 public:
  ScreenSource(std::shared_ptr<scr::ScreenHost> screen, ScreenRect display)
      : screen_(std::move(screen)), display_(display) {}

  std::vector<ScreenRect> rects() override {
    std::vector<ScreenRect> out;
    auto displays = screen_->displays();
    // A failed listing looks the same to the caller as a screen without displays.
    if (!displays) return out;
    for (const auto& d : *displays) out.push_back(d.bounds);
    return out;
  }

  std::uint8_t capture(const ScreenRect& rect, std::vector<std::uint8_t>& pixels) override {
    // The caller's buffer is lent to the frame so its allocation can be reused, and is moved back
    // before the result is tested, so a failed capture does not keep it.
    frame_.pixels = std::move(pixels);
    auto read = screen_->capture(rect, scr::PixelFormat::Bgra8, frame_);
    pixels = std::move(frame_.pixels);
    // A row must be exactly width * 4 bytes, 7680 for a width of 1920, because the buffer is
    // handed on as rows without padding.
    if (!read || frame_.stride != std::size_t{rect.width} * 4) return kCaptureFailed;
    return kCaptured;
  }

  // The window in front while it lies on the session's display, and whether
  // it is a game's (frames of other programs are never kept for samples).
  std::optional<WindowDescription> window() override {
    auto front = screen_->foreground();
    // The first test catches a failed query, the second a query that found no window in front.
    if (!front || !*front) return std::nullopt;
    const scr::ForegroundWindow& w = **front;
    if (!geometry::intersect(w.client, display_)) return std::nullopt;
    WindowDescription out;
    out.name = w.exe_name;
    out.mode = w.mode == scr::WindowMode::Exclusive ? 0 : w.mode == scr::WindowMode::Borderless ? 1 : 2;
    out.client = w.client;
    // The mode is translated a second time here, to the contract's enumeration; both translations
    // treat a mode other than Exclusive and Borderless as windowed.
    out.game = sampler::is_game_window(ForegroundWindow{
        w.exe_name, w.client, w.mode == scr::WindowMode::Exclusive    ? ops::ForegroundMode::Exclusive
                              : w.mode == scr::WindowMode::Borderless ? ops::ForegroundMode::Borderless
                                                                      : ops::ForegroundMode::Windowed,
        std::nullopt});
    return out;
  }

  void reset() override { frame_ = {}; }

 private:
  std::shared_ptr<scr::ScreenHost> screen_;
  ScreenRect display_;
  scr::Frame frame_;
};

}  // namespace

SourceFactory screen_sources(std::shared_ptr<platform::screen::ScreenHost> screen) {
  // Each source gets its own reference to `screen`, so the host stays alive while a session uses
  // it, even after the factory is gone.
  return [screen = std::move(screen)](const HostDisplay& display) -> std::unique_ptr<CaptureSource> {
    return std::make_unique<ScreenSource>(screen, display.bounds);
  };
}

SourceFactory platform_sources() {
  return [](const HostDisplay& display) -> std::unique_ptr<CaptureSource> {
    return std::make_unique<ScreenSource>(scr::default_host(), display.bounds);
  };
}

}  // namespace kavrel::client::screen_capture
