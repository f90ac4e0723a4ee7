// The scripted screen that tests of the capture's callers stand on: it must
// answer as the X server host does.
#include "platform/screen/fake_screen.h"

#include <gtest/gtest.h>

namespace kavrel::platform::screen {
namespace {

TEST(FakeScreen, CutsPaintedAreasAndCountsWhatItRead) {
  auto host = std::make_shared<FakeHost>(800, 600);
  std::vector<DisplayChange> notices;
  auto sub = host->subscribe([&](const DisplayChange& c) { notices.push_back(c); });
  ASSERT_TRUE(sub);
  host->set_displays({Display{"left", {0, 0, 400, 600}}, Display{"right", {400, 0, 400, 600}}});
  // Checked without waiting: the fake calls its subscribers before set_displays returns.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].displays.size(), 2u);
  // Paints x 390 to 409 and y 10 to 14. The first capture reads x 389 to 391: 389 is unpainted,
  // 390 is painted, and 391 lies under the mask, which starts there.
  host->fill({390, 10, 20, 5}, 10, 20, 30);
  Frame f;
  ASSERT_TRUE(host->capture({389, 10, 3, 1}, PixelFormat::Bgra8, f, std::vector<Rect>{{391, 0, 5, 50}}));
  const std::vector<std::uint8_t> bgra{0, 0, 0, 255, 30, 20, 10, 255, 0, 0, 0, 255};  // outside, painted, masked
  EXPECT_EQ(f.pixels, bgra);
  // No mask is passed this time, so x 395, covered by the earlier mask, shows its paint: a mask
  // holds for one call.
  ASSERT_TRUE(host->capture({395, 12, 2, 1}, PixelFormat::Rgb8, f));
  EXPECT_EQ(f.pixels, (std::vector<std::uint8_t>{10, 20, 30, 10, 20, 30}));
  EXPECT_EQ(host->captured(), (std::vector<Rect>{{389, 10, 3, 1}, {395, 12, 2, 1}}));

  // The same area rules as the server host.
  EXPECT_EQ(host->capture({0, 0, 0, 5}, PixelFormat::Rgb8, f).error().kind, ScreenError::Kind::AreaEmpty);
  EXPECT_EQ(host->capture({0, 0, 801, 5}, PixelFormat::Rgb8, f).error().kind, ScreenError::Kind::AreaBeyondScreen);
  host->set_displays({Display{"left", {0, 0, 400, 600}}});
  // Within the 800 by 600 screen, but the one display left ends at x 399.
  EXPECT_EQ(host->capture({500, 0, 5, 5}, PixelFormat::Rgb8, f).error().kind, ScreenError::Kind::AreaOffDisplays);
  host->fail_next_capture("refused");
  EXPECT_EQ(host->capture({0, 0, 5, 5}, PixelFormat::Rgb8, f).error().kind, ScreenError::Kind::Failed);
  // The scripted failure is used up by one capture.
  EXPECT_TRUE(host->capture({0, 0, 5, 5}, PixelFormat::Rgb8, f));

  host->set_window(7, Rect{1, 2, 3, 4});
  host->set_foreground(ForegroundWindow{.window_id = 7, .exe_name = "game"});
  // Window 8 was never set and is left out without an error.
  EXPECT_EQ(host->window_rects(std::vector<std::uint64_t>{7, 8}).value(), (std::vector<Rect>{{1, 2, 3, 4}}));
  EXPECT_EQ(host->foreground().value()->exe_name, "game");

  host->set_server_gone(true);
  EXPECT_TRUE(notices.back().server_gone);
  EXPECT_EQ(host->displays().error().kind, ScreenError::Kind::ServerUnavailable);
  EXPECT_EQ(host->capture({0, 0, 5, 5}, PixelFormat::Rgb8, f).error().kind, ScreenError::Kind::ServerUnavailable);
  // A failed capture empties the frame, so a caller cannot mistake the previous picture for a new
  // one.
  EXPECT_TRUE(f.pixels.empty());
  const auto seen = notices.size();
  sub->reset();
  host->set_server_gone(false);
  host->set_displays({});
  EXPECT_EQ(notices.size(), seen);
}

TEST(FakeScreen, ACallbackMayDropItsOwnSubscription) {
  auto host = std::make_shared<FakeHost>(100, 100);
  std::unique_ptr<Subscription> sub;
  int heard = 0;
  // The callback destroys the subscription it is being called through, so the host must not rely
  // on it once the call returns. `sub` is filled only after subscribe returns; a notice sent
  // during subscribe would find it null and bring the count to 2.
  sub = host->subscribe([&](const DisplayChange&) {
          ++heard;
          sub.reset();
        }).value();
  host->set_displays({Display{"one", {0, 0, 100, 100}}});
  host->set_displays({});
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(sub, nullptr);
}

}  // namespace
}  // namespace kavrel::platform::screen
