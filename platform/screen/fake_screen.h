#pragma once
// A scripted screen for tests: the test sets the displays (each change is
// noticed to the subscribers on the test's thread), paints the screen's
// pixels, names the window in front and the rectangles of window ids, and
// makes the server go away or refuse a capture. Captures cut the area out of
// the painted screen with the same rules as the X server host and count
// what they read.

#include <map>
#include <mutex>

#include "platform/screen/screen.h"

#include "platform/screen/notices.h"

namespace kavrel::platform::screen {

class FakeHost final : public ScreenHost {
 public:
  // A screen of that size, painted black, without displays.
  explicit FakeHost(std::uint32_t width = 1920, std::uint32_t height = 1080);

  std::string_view name() const override { return "fake"; }
  std::expected<std::vector<Display>, ScreenError> displays() override;
  std::expected<std::unique_ptr<Subscription>, ScreenError> subscribe(ChangeCallback callback) override;
  std::expected<void, ScreenError> capture(const Rect& area, PixelFormat format, Frame& into,
                                           std::span<const Rect> masks = {}) override;
  std::expected<std::optional<ForegroundWindow>, ScreenError> foreground() override;
  std::expected<std::vector<Rect>, ScreenError> window_rects(std::span<const std::uint64_t> window_ids) override;

  // ---- scripting ----
  // Replaces the displays and sends a notice.
  void set_displays(std::vector<Display> displays);
  // Paints a rectangle of the screen (clipped to it) in one colour.
  void fill(const Rect& rect, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
  void set_foreground(std::optional<ForegroundWindow> window);
  // The rectangle of a mapped window; none unmaps it.
  void set_window(std::uint64_t id, std::optional<Rect> rect);
  // Every call fails with ServerUnavailable from now on (a notice says the server is gone); false brings it back.
  void set_server_gone(bool gone);
  // The next capture fails with Failed and this message.
  void fail_next_capture(std::string message);
  // Areas the captures read, in order.
  std::vector<Rect> captured() const;

 private:
  std::expected<void, ScreenError> reachable() const;

  mutable std::mutex m_;
  Rect screen_;
  std::vector<std::uint8_t> canvas_;  // RGB, screen-sized
  std::vector<Display> displays_;
  std::optional<ForegroundWindow> foreground_;
  std::map<std::uint64_t, Rect> windows_;
  bool gone_ = false;
  std::optional<std::string> fail_next_;
  std::vector<Rect> captured_;
  std::shared_ptr<Notices> notices_ = std::make_shared<Notices>();
};

}  // namespace kavrel::platform::screen
