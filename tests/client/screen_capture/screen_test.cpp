// What the capture code reads from the screen, on the scripted screen: the
// display list, the own-window exclusions, freezing a display, the display
// previews and the capture sessions' sources (a display unplugged mid-run among them).
#include <gtest/gtest.h>

#include <map>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/common/captured_log.h"
#include "client/screen_capture/displays.h"
#include "client/screen_capture/frozen.h"
#include "client/screen_capture/geometry.h"
#include "client/screen_capture/registry.h"
#include "platform/screen/fake_screen.h"
#include "tests/client/screen_capture/windows.h"

namespace kavrel::client::screen_capture {
namespace {

namespace scr = platform::screen;
using doubles::Windows;

// Two displays side by side on a 3000 x 1000 screen; the left one red, the right one blue.
std::shared_ptr<scr::FakeHost> two_displays() {
  auto host = std::make_shared<scr::FakeHost>(3000, 1000);
  host->set_displays({scr::Display{.name = "DP-1", .bounds = {0, 0, 1920, 1000}, .primary = true},
                      scr::Display{.name = "", .bounds = {1920, 0, 1080, 1000}, .scale_factor = 2.0}});
  host->fill({0, 0, 1920, 1000}, 200, 10, 10);
  host->fill({1920, 0, 1080, 1000}, 10, 10, 200);
  return host;
}

const std::uint8_t* rgb_at(const RgbImage& img, std::uint32_t x, std::uint32_t y) {
  return img.pixels.data() + (std::size_t{y} * img.width + x) * 3;
}

TEST(ScreenDisplays, ListedInTheScreensOrderWithNames) {
  auto host = two_displays();
  const auto monitors = physical_monitors(*host);
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0], (OcrMonitor{0, "DP-1", {0, 0, 1920, 1000}, 1.0}));
  EXPECT_EQ(monitors[1], (OcrMonitor{1, "Display 2", {1920, 0, 1080, 1000}, 2.0}));

  // An unnamed display enumerated first is "Display 1".
  host->set_displays({scr::Display{.bounds = {0, 0, 800, 600}}});
  EXPECT_EQ(physical_monitors(*host).at(0).name, "Display 1");

  // No server: no displays, and the reason in the log.
  testing::CapturedLog log(log::Level::warn);
  host->set_server_gone(true);
  EXPECT_TRUE(physical_monitors(*host).empty());
  EXPECT_TRUE(log.contains("[SCREEN-CAPTURE] displays not listed"));
}

TEST(ScreenDisplays, ExclusionsAreTheVisibleMeasurableWindows) {
  Windows app;
  app.windows["main"] = {true, PhysicalPoint{10, 20}, PhysicalSize{800, 600}};
  app.windows["overlay"] = {true, PhysicalPoint{-5, 0}, PhysicalSize{300, 100}};
  app.windows["hidden"] = {false, PhysicalPoint{0, 0}, PhysicalSize{50, 50}};
  app.windows["unknown"] = {std::unexpected(std::string("gone")), PhysicalPoint{}, PhysicalSize{1, 1}};
  app.windows["no-position"] = {true, std::unexpected(std::string("wrong thread")), PhysicalSize{1, 1}};
  app.windows["no-size"] = {true, PhysicalPoint{}, std::unexpected(std::string("wrong thread"))};
  const auto rects = exclusions(app);
  ASSERT_EQ(rects.size(), 2u);  // map order: "main", then "overlay"
  EXPECT_EQ(rects[0], (ScreenRect{10, 20, 800, 600}));
  EXPECT_EQ(rects[1], (ScreenRect{-5, 0, 300, 100}));

  // Asked from another thread: measured on the main loop, the caller waits for it.
  app.windows.erase("overlay");
  std::vector<std::thread> main_loop;
  app.post = [&](std::function<void()> job) { main_loop.emplace_back(std::move(job)); };
  EXPECT_EQ(exclusions(app, std::chrono::minutes{1}), (std::vector<ScreenRect>{{10, 20, 800, 600}}));
  for (auto& t : main_loop) t.join();

  // A main loop that does not get to it: the last list measured.
  std::vector<std::function<void()>> stuck;
  app.post = [&](std::function<void()> job) { stuck.push_back(std::move(job)); };
  app.windows["main"].position = PhysicalPoint{99, 99};
  EXPECT_EQ(exclusions(app, std::chrono::milliseconds{1}), (std::vector<ScreenRect>{{10, 20, 800, 600}}));
  ASSERT_EQ(stuck.size(), 1u);
  stuck.front()();  // runs late: harmless, and the next answer in time has the new place
  app.post = nullptr;
  EXPECT_EQ(exclusions(app), (std::vector<ScreenRect>{{99, 99, 800, 600}}));
}

TEST(Freeze, ReadsTheDisplayWithOwnWindowsBlackedOut) {
  auto host = two_displays();
  auto monitors = physical_monitors(*host);
  geometry::append_all_displays(monitors);
  ASSERT_EQ(monitors.size(), 3u);
  const std::vector<ScreenRect> own{{1900, 0, 100, 10}};  // straddles both displays

  auto frozen = frozen::freeze(*host, "sel", monitors[1], monitors, false, "game.exe", own);
  ASSERT_TRUE(frozen) << frozen.error();
  EXPECT_EQ(frozen->selection_id, "sel");
  EXPECT_EQ(frozen->foreground_game, "game.exe");
  EXPECT_EQ(frozen->monitors.size(), 3u);
  EXPECT_TRUE(frozen->data_url.starts_with("data:image/png;base64,"));
  const RgbImage& img = *frozen->image;
  ASSERT_EQ(img.width, 1080u);
  ASSERT_EQ(img.height, 1000u);
  EXPECT_EQ(rgb_at(img, 0, 0)[2], 0);     // the own window's part on this display
  EXPECT_EQ(rgb_at(img, 79, 9)[2], 0);
  EXPECT_EQ(rgb_at(img, 79, 10)[2], 200); // just below it
  EXPECT_EQ(rgb_at(img, 80, 0)[2], 200);  // just right of it
  EXPECT_EQ(host->captured().back(), (ScreenRect{1920, 0, 1080, 1000}));  // only the display was read

  // The all-displays entry reads the union of both.
  auto all = frozen::freeze(*host, "sel2", monitors[2], monitors, true, std::nullopt, {});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->image->width, 3000u);
  EXPECT_EQ(rgb_at(*all->image, 1919, 5)[0], 200);
  EXPECT_EQ(rgb_at(*all->image, 1920, 5)[2], 200);
}

TEST(Freeze, BadDisplaysGetClearErrors) {
  auto host = two_displays();
  const auto monitors = physical_monitors(*host);
  const struct {
    const char* what;
    ScreenRect bounds;
    bool size_rule;  // refused by the size rule before the screen is read
  } cases[] = {
      {"zero size", {0, 0, 0, 0}, true},
      {"too small", {0, 0, 7, 100}, true},
      {"outside every display", {5000, 5000, 800, 600}, false},
      {"larger than the screen", {0, 0, 4000, 1000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const OcrMonitor bad{0, "X", c.bounds, 1.0};
    auto r = frozen::freeze(*host, "s", bad, monitors, false, std::nullopt, {});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(r.error() == "OCR capture area must be at least 8x8 and at most 32 megapixels", c.size_rule);
  }
  // A display unplugged after it was listed.
  host->set_displays({scr::Display{.name = "DP-1", .bounds = {0, 0, 1920, 1000}}});
  auto gone = frozen::freeze(*host, "s", monitors[1], monitors, false, std::nullopt, {});
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().empty());
}

TEST(Previews, OnePerReadableDisplayWithoutTheAllDisplaysEntry) {
  auto host = two_displays();
  auto monitors = physical_monitors(*host);
  geometry::append_all_displays(monitors);
  monitors.push_back(OcrMonitor{7, "gone", {5000, 0, 800, 600}, 1.0});  // nowhere on the screen
  testing::CapturedLog log(log::Level::warn);
  const auto previews = frozen::screen_previews(*host, monitors, {});
  ASSERT_EQ(previews.size(), 2u);
  EXPECT_EQ(previews[0].monitor_index, 0u);
  EXPECT_EQ(previews[1].monitor_index, 1u);
  EXPECT_TRUE(previews[0].data_url.starts_with("data:image/png;base64,"));
  EXPECT_TRUE(log.contains("[SCREEN-CAPTURE] screen preview unavailable index=7"));
  EXPECT_EQ(host->captured(), (std::vector<ScreenRect>{{0, 0, 1920, 1000}, {1920, 0, 1080, 1000}}));  // not the union
}

TEST(ScreenSource, ListsCapturesAndSeesTheDisplayGo) {
  auto host = two_displays();
  host->fill({2000, 100, 10, 10}, 1, 2, 3);
  ScreenCapture registry(screen_sources(host));
  registry.session_started("run", HostDisplay{.index = 1, .count = 2, .bounds = {1920, 0, 1080, 1000}});
  auto session = registry.session("run");
  ASSERT_NE(session, nullptr);
  std::lock_guard lock(session->m);
  CaptureSource& source = *session->source;

  EXPECT_EQ(source.rects(), (std::vector<ScreenRect>{{0, 0, 1920, 1000}, {1920, 0, 1080, 1000}}));
  std::vector<std::uint8_t> px;
  ASSERT_EQ(source.capture({2000, 100, 20, 10}, px), kCaptured);
  ASSERT_EQ(px.size(), 20u * 10 * 4);
  EXPECT_EQ((std::vector<std::uint8_t>(px.begin(), px.begin() + 4)), (std::vector<std::uint8_t>{3, 2, 1, 255}));
  EXPECT_EQ(px[10 * 4 + 2], 10);  // outside the painted square: the display's blue (B, G, R = 200, 10, 10)
  EXPECT_EQ(px[10 * 4], 200);

  // The window in front counts only while it lies on the session's display.
  host->set_foreground(scr::ForegroundWindow{.exe_name = "game", .client = {2000, 0, 640, 480},
                                             .mode = scr::WindowMode::Borderless});
  auto w = source.window();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->name, "game");
  EXPECT_EQ(w->mode, 1);
  EXPECT_TRUE(w->game);
  // Only a game's window makes its frames worth keeping for a sample.
  struct Case {
    const char* exe;
    scr::WindowMode mode;
    bool game;
  };
  for (const Case& c : {Case{"game", scr::WindowMode::Windowed, false}, Case{"firefox", scr::WindowMode::Borderless, false},
                        Case{"Discord", scr::WindowMode::Exclusive, false}, Case{"game", scr::WindowMode::Exclusive, true}}) {
    host->set_foreground(scr::ForegroundWindow{.exe_name = c.exe, .client = {2000, 0, 640, 480}, .mode = c.mode});
    auto seen = source.window();
    ASSERT_TRUE(seen) << c.exe;
    EXPECT_EQ(seen->game, c.game) << c.exe << " mode " << int(seen->mode);
  }
  host->set_foreground(scr::ForegroundWindow{.exe_name = "editor", .client = {0, 0, 640, 480}});
  EXPECT_FALSE(source.window());

  // Unplugged: the display is no longer listed and its area cannot be read.
  host->set_displays({scr::Display{.name = "DP-1", .bounds = {0, 0, 1920, 1000}}});
  EXPECT_EQ(source.rects(), (std::vector<ScreenRect>{{0, 0, 1920, 1000}}));
  EXPECT_EQ(source.capture({2000, 100, 20, 10}, px), kCaptureFailed);
  host->set_server_gone(true);
  EXPECT_TRUE(source.rects().empty());
}

}  // namespace
}  // namespace kavrel::client::screen_capture
