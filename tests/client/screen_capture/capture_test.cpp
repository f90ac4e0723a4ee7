// The answer to the engine's frame host call on the scripted screen: live
// frames (margins, masking, formats, unchanged), the statuses of every bad
// case (no session, a display unplugged mid-run, an area off the display, own
// windows in the way, a failed read, a bad request), and frozen cuts.
#include "client/screen_capture/capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/screen/fake_screen.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client::screen_capture {
namespace {

namespace scr = platform::screen;

struct SentReply {
  json::Value reply;
  std::vector<std::uint8_t> bytes;
};

struct CaptureFixture {
  std::shared_ptr<scr::FakeHost> host = std::make_shared<scr::FakeHost>(3000, 1000);
  ScreenCapture registry{screen_sources(host)};
  std::vector<ScreenRect> own;
  CaptureContext context{[this] { return own; }, {}};

  CaptureFixture() {
    host->set_displays({scr::Display{.name = "DP-1", .bounds = {0, 0, 1920, 1000}},
                        scr::Display{.name = "DP-2", .bounds = {1920, 0, 1080, 1000}}});
    host->fill({0, 0, 3000, 1000}, 50, 60, 70);
    registry.session_started("run", HostDisplay{.index = 1, .count = 2, .bounds = {1920, 0, 1080, 1000}});
  }

  // Every call must send exactly one reply.
  SentReply ask(const json::Value& args) {
    std::vector<SentReply> sent;
    capture_for_engine(registry, context, args, [&](const json::Value& v, std::span<const std::uint8_t> b) {
      sent.push_back({v, std::vector<std::uint8_t>(b.begin(), b.end())});
      return true;
    });
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? SentReply{} : sent.front();
  }
  SentReply live(ScreenRect area, json::Value extra = json::Value::object()) {
    json::Value args{{"session_id", "run"}, {"seq", 1}, {"source", "live"},
                     {"area", {area.x, area.y, area.width, area.height}}};
    args.update(extra);
    return ask(args);
  }
};

TEST(CaptureAnswer, LiveFrameWidenedClippedAndMasked) {
  CaptureFixture fx;
  fx.host->fill({2000, 100, 1, 1}, 1, 2, 3);
  fx.own = {{2000, 100, 1, 1}};  // an own window over one pixel of the area
  // The margin reaches past the display's left edge: clipped there; negative y counts as none.
  const SentReply s = fx.live({1925, 100, 100, 20}, {{"margin", {{"x", 30}, {"y", -2}}}});
  EXPECT_EQ(s.reply["status"], "ok");
  EXPECT_EQ(s.reply["origin"], (json::Value{{"x", 1920}, {"y", 100}}));
  EXPECT_EQ(s.reply["width"], 5 + 100 + 12);
  EXPECT_EQ(s.reply["height"], 20);
  EXPECT_EQ(s.reply["format"], "bgra8");
  EXPECT_EQ(s.reply["stride"], 117 * 4);
  ASSERT_EQ(s.bytes.size(), 117u * 4 * 20);
  const std::size_t at = (2000 - 1920) * 4;  // row 0, column of the own window's pixel
  EXPECT_EQ((std::vector<std::uint8_t>(s.bytes.begin() + at, s.bytes.begin() + at + 4)),
            (std::vector<std::uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ((std::vector<std::uint8_t>(s.bytes.begin(), s.bytes.begin() + 4)), (std::vector<std::uint8_t>{70, 60, 50, 255}));
  EXPECT_EQ(fx.host->captured().back(), (ScreenRect{1920, 100, 117, 20}));  // only the area was read

  // "rgb8" first: converted; "rgb8" second: still "bgra8".
  const SentReply rgb = fx.live({2100, 100, 10, 10}, {{"formats", {"rgb8", "bgra8"}}});
  EXPECT_EQ(rgb.reply["format"], "rgb8");
  EXPECT_EQ(rgb.reply["stride"], 30);
  ASSERT_EQ(rgb.bytes.size(), 300u);
  EXPECT_EQ((std::vector<std::uint8_t>(rgb.bytes.begin(), rgb.bytes.begin() + 3)), (std::vector<std::uint8_t>{50, 60, 70}));
  EXPECT_EQ(fx.live({2100, 100, 10, 10}, {{"formats", {"bgra8", "rgb8"}}}).reply["format"], "bgra8");
}

TEST(CaptureAnswer, UnchangedOnlyWhenAllowedAndTheSame) {
  CaptureFixture fx;
  const ScreenRect area{2000, 100, 50, 20};
  EXPECT_EQ(fx.live(area, {{"unchanged_ok", true}}).reply["status"], "ok");
  const SentReply same = fx.live(area, {{"unchanged_ok", true}});
  EXPECT_EQ(same.reply["status"], "unchanged");
  EXPECT_TRUE(same.bytes.empty());
  EXPECT_EQ(fx.live(area).reply["status"], "ok");  // not allowed: the frame again
  fx.host->fill({2010, 105, 2, 2}, 255, 255, 255);
  EXPECT_EQ(fx.live(area, {{"unchanged_ok", true}}).reply["status"], "ok");  // changed pixels
  EXPECT_EQ(fx.live({2000, 100, 50, 21}, {{"unchanged_ok", true}}).reply["status"], "ok");  // another rectangle
  // The same pixels at another place are a new frame too.
  EXPECT_EQ(fx.live({2100, 300, 50, 20}, {{"unchanged_ok", true}}).reply["status"], "ok");
  EXPECT_EQ(fx.live({2101, 300, 50, 20}, {{"unchanged_ok", true}}).reply["status"], "ok");
}

TEST(CaptureAnswer, StatusOfEveryBadCase) {
  CaptureFixture fx;
  testing::CapturedLog log(log::Level::warn);
  EXPECT_EQ(fx.live({1000, 100, 50, 20}).reply, (json::Value{{"status", "gone"}}));  // on the other display
  EXPECT_EQ(fx.live({2990, 100, 50, 20}).reply["status"], "gone");                   // reaching past it
  EXPECT_EQ(fx.live({1920, 0, 1081, 1000}).reply["status"], "gone");                 // larger than it
  EXPECT_EQ(fx.live({2000, 100, 0, 0}).reply["status"], "unavailable");              // zero size: nothing to read
  fx.host->fail_next_capture("refused");
  EXPECT_EQ(fx.live({2000, 100, 50, 20}).reply["status"], "unavailable");
  fx.own = {{1920, 0, 600, 1000}, {2500, 0, 500, 1000}};
  EXPECT_EQ(fx.live({2000, 100, 800, 20}).reply["status"], "occluded");
  fx.own.clear();

  EXPECT_EQ(fx.ask({{"session_id", "other"}, {"source", "live"}, {"area", {2000, 100, 50, 20}}}).reply["status"], "gone");
  EXPECT_EQ(fx.ask({{"source", "live"}, {"area", {2000, 100, 50, 20}}}).reply["status"], "gone");  // no session id

  // Unreadable: logged, answered.
  EXPECT_EQ(fx.ask({{"session_id", "run"}, {"area", {2000, 100, 50, 20}}}).reply["status"], "unavailable");
  EXPECT_TRUE(log.contains("[SCREEN-CAPTURE] unreadable capture request: "));

  // The display unplugged mid-run, then the run ended: gone, and the session forgotten.
  EXPECT_EQ(fx.live({2000, 100, 50, 20}).reply["status"], "ok");
  fx.host->set_displays({scr::Display{.name = "DP-1", .bounds = {0, 0, 1920, 1000}}});
  EXPECT_EQ(fx.live({2000, 100, 50, 20}).reply["status"], "gone");
  fx.registry.session_ended("run");
  EXPECT_EQ(fx.registry.live_count(), 0u);
  fx.registry.arm(HostDisplay{.index = 0, .count = 1, .bounds = {0, 0, 1920, 1000}});
  EXPECT_EQ(fx.live({100, 100, 50, 20}).reply["status"], "gone");  // an ended run is not made again
}

TEST(CaptureAnswer, AllDisplaysSessionNeedsTheSameLayout) {
  CaptureFixture fx;
  fx.registry.session_started("wide", HostDisplay{.index = 2, .count = 2, .all_displays = true, .bounds = {0, 0, 3000, 1000}});
  const json::Value args{{"session_id", "wide"}, {"source", "live"}, {"area", {1900, 10, 40, 10}}};
  EXPECT_EQ(fx.ask(args).reply["status"], "ok");  // across the two displays
  fx.host->set_displays({scr::Display{.name = "DP-1", .bounds = {0, 0, 1920, 1000}},
                         scr::Display{.name = "DP-2", .bounds = {1920, 0, 1000, 1000}}});
  EXPECT_EQ(fx.ask(args).reply["status"], "gone");
}

TEST(CaptureAnswer, FrozenCutsFromTheOpenSelectionOrTheConfirmedCut) {
  CaptureFixture fx;
  FrozenFrame frame;
  frame.selection_id = "sel";
  frame.display = OcrMonitor{1, "DP-2", {1920, 0, 40, 20}, 1.0};
  RgbImage img{40, 20, std::vector<std::uint8_t>(40 * 20 * 3, 9)};
  img.pixels[(5 * 40 + 10) * 3] = 200;  // pixel (10, 5): red 200
  frame.image = std::make_shared<const RgbImage>(img);
  fx.registry.open_selection(frame);

  const auto frozen = [&](const char* id, json::Value formats) {
    return fx.ask({{"source", "frozen"}, {"selection_id", id}, {"area", {1930, 5, 8, 8}}, {"formats", formats}});
  };
  const SentReply rgb = frozen("sel", {"bgra8", "rgb8"});  // "rgb8" anywhere
  EXPECT_EQ(rgb.reply["format"], "rgb8");
  EXPECT_EQ(rgb.reply["origin"], (json::Value{{"x", 1930}, {"y", 5}}));
  ASSERT_EQ(rgb.bytes.size(), 8u * 8 * 3);
  EXPECT_EQ(rgb.bytes[0], 200);
  const SentReply bgra = frozen("sel", json::Value::array());
  EXPECT_EQ(bgra.reply["format"], "bgra8");
  ASSERT_EQ(bgra.bytes.size(), 8u * 8 * 4);
  EXPECT_EQ((std::vector<std::uint8_t>(bgra.bytes.begin(), bgra.bytes.begin() + 4)), (std::vector<std::uint8_t>{9, 9, 200, 255}));
  EXPECT_EQ(frozen("other", json::Value::array()).reply, (json::Value{{"status", "unavailable"}}));
  EXPECT_EQ(fx.ask({{"source", "frozen"}, {"area", {1930, 5, 8, 8}}}).reply["status"], "unavailable");  // no id
  EXPECT_EQ(fx.ask({{"source", "frozen"}, {"selection_id", "sel"}, {"area", {1950, 5, 20, 8}}}).reply["status"],
            "unavailable");  // beyond the frozen image

  // Committed: the open selection is closed, the confirmed cut answers while in time.
  auto closed = fx.registry.close_selection("sel");
  fx.registry.confirm(*closed, 1, {1928, 3, 16, 12});
  const SentReply cut = frozen("sel", {"rgb8"});
  EXPECT_EQ(cut.reply["status"], "ok");
  EXPECT_EQ(cut.bytes.at(0), 200);
  EXPECT_EQ(fx.ask({{"source", "frozen"}, {"selection_id", "sel"}, {"area", {1920, 0, 8, 8}}}).reply["status"],
            "unavailable");  // outside the confirmed cut
  fx.registry.release_confirmed("sel");
  EXPECT_EQ(frozen("sel", {"rgb8"}).reply["status"], "unavailable");
}

TEST(CaptureAnswer, GameFramesKeptForASample) {
  CaptureFixture fx;
  // The scripted source never marks a game; a source that does is wrapped around the screen's.
  struct GameSource final : CaptureSource {
    std::unique_ptr<CaptureSource> inner;
    std::vector<ScreenRect> rects() override { return inner->rects(); }
    std::uint8_t capture(const ScreenRect& r, std::vector<std::uint8_t>& px) override { return inner->capture(r, px); }
    std::optional<WindowDescription> window() override {
      return WindowDescription{"game", std::nullopt, 2, {1920, 0, 800, 600}, true};
    }
    void reset() override {}
  };
  auto base = screen_sources(fx.host);
  ScreenCapture registry([&](const HostDisplay& d) -> std::unique_ptr<CaptureSource> {
    auto s = std::make_unique<GameSource>();
    s->inner = base(d);
    return s;
  });
  registry.session_started("g", HostDisplay{.index = 1, .count = 2, .bounds = {1920, 0, 1080, 1000}});
  std::optional<bool> wanted = true;
  fx.context.wants_sample = [&](const std::string&) { return wanted; };
  const auto ask = [&](std::uint64_t seq) {
    SentReply out;
    capture_for_engine(registry, fx.context,
                       {{"session_id", "g"}, {"seq", seq}, {"source", "live"}, {"area", {2000, 100, 10, 10}}},
                       [&](const json::Value& v, std::span<const std::uint8_t> b) {
                         out = {v, {b.begin(), b.end()}};
                         return true;
                       });
    return out;
  };
  const SentReply first = ask(4);
  EXPECT_EQ(first.reply["keep"], true);
  EXPECT_EQ(first.reply["game"], "game");
  auto kept = registry.take_kept("g", 4);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pixels, first.bytes);  // the pixels, for a region sample

  wanted = false;  // a thumbnail only: kept without pixels, and the next capture discards it
  EXPECT_EQ(ask(5).reply["keep"], true);
  wanted = std::nullopt;
  EXPECT_FALSE(ask(6).reply.contains("keep"));
  EXPECT_FALSE(registry.take_kept("g", 5));
}

}  // namespace
}  // namespace kavrel::client::screen_capture
