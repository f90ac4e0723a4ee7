// The capture answer and the frozen display on a real X server (each case on
// its own virtual display): the root window's painted colour is what the
// engine gets, unchanged while it stays, new pixels once it is repainted.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/screen_capture/capture.h"
#include "client/screen_capture/displays.h"
#include "client/screen_capture/frozen.h"
#include "platform/screen/screen.h"

namespace kavrel::client::screen_capture {
namespace {

namespace scr = platform::screen;

// Paints the root window in one colour (0xRRGGBB on the 24-bit virtual server) and waits until the server did it.
void paint_root(std::uint32_t rgb) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_change_window_attributes(c, root, XCB_CW_BACK_PIXEL, &rgb);
  xcb_clear_area(c, 0, root, 0, 0, 0, 0);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// The displays of a virtual server just started (it may list its monitor a moment later).
std::vector<OcrMonitor> wait_for_monitors(scr::ScreenHost& host) {
  for (int tries = 0; tries < 200; ++tries) {
    auto monitors = physical_monitors(host);
    if (!monitors.empty()) return monitors;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return {};
}

struct Answer {
  std::string status;
  std::vector<std::uint8_t> bytes;
};

TEST(X11CaptureAnswer, RootPixelsUnchangedAndRepainted) {
  auto host = scr::x11_host();
  const auto monitors = wait_for_monitors(*host);
  ASSERT_FALSE(monitors.empty());
  const ScreenRect bounds = monitors.front().bounds;
  paint_root(0x102030);

  ScreenCapture registry(screen_sources(host));
  registry.session_started("run", HostDisplay{.index = 0, .count = 1, .bounds = bounds});
  const std::vector<ScreenRect> own{{bounds.x + 100, bounds.y + 100, 10, 10}};
  const CaptureContext context{[&] { return own; }, {}};
  const json::Value args{{"session_id", "run"},
                         {"source", "live"},
                         {"area", {bounds.x + 100, bounds.y + 100, 800, 300}},
                         {"unchanged_ok", true}};
  const auto ask = [&](const json::Value& a) {
    Answer out;
    capture_for_engine(registry, context, a, [&](const json::Value& v, std::span<const std::uint8_t> b) {
      out = {v["status"].get<std::string>(), {b.begin(), b.end()}};
      return true;
    });
    return out;
  };

  const Answer first = ask(args);
  ASSERT_EQ(first.status, "ok");
  ASSERT_EQ(first.bytes.size(), 800u * 300 * 4);
  EXPECT_EQ((std::vector<std::uint8_t>(first.bytes.begin(), first.bytes.begin() + 4)),
            (std::vector<std::uint8_t>{0, 0, 0, 255}));  // the own window's corner
  const std::size_t clear = 20 * 4;
  EXPECT_EQ((std::vector<std::uint8_t>(first.bytes.begin() + clear, first.bytes.begin() + clear + 4)),
            (std::vector<std::uint8_t>{0x30, 0x20, 0x10, 255}));
  EXPECT_EQ(ask(args).status, "unchanged");

  paint_root(0x405060);
  Answer repainted = ask(args);
  ASSERT_EQ(repainted.status, "ok");
  EXPECT_EQ(repainted.bytes[clear + 2], 0x40);

  // Off the display (larger than it): gone.
  json::Value beyond = args;
  beyond["area"] = {bounds.x, bounds.y, bounds.width + 1, bounds.height};
  EXPECT_EQ(ask(beyond).status, "gone");
}

TEST(X11Freeze, TheDisplayAsTheSelectorsBackground) {
  auto host = scr::x11_host();
  const auto monitors = wait_for_monitors(*host);
  ASSERT_FALSE(monitors.empty());
  paint_root(0xc08040);
  auto frame = frozen::freeze(*host, "sel", monitors.front(), monitors, false, std::nullopt, {});
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->image->width, monitors.front().bounds.width);
  EXPECT_EQ((std::vector<std::uint8_t>(frame->image->pixels.begin(), frame->image->pixels.begin() + 3)),
            (std::vector<std::uint8_t>{0xc0, 0x80, 0x40}));
  EXPECT_TRUE(frame->data_url.starts_with("data:image/png;base64,"));
  const auto previews = frozen::screen_previews(*host, monitors, {});
  ASSERT_EQ(previews.size(), monitors.size());
}

}  // namespace
}  // namespace kavrel::client::screen_capture
