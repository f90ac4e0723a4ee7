// The capture registry: selections, the confirmed area and its expiry, armed
// displays, live sessions and the ring of ended ones, kept frames and spare buffers.
#include "client/screen_capture/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kavrel::client::screen_capture {
namespace {

using Time = std::chrono::steady_clock::time_point;

struct Fixture {
  Time now{std::chrono::seconds{1000}};
  std::atomic<int> sources_made{0};
  ScreenCapture registry{[this](const HostDisplay& d) {
                           ++sources_made;
                           return empty_source(d);
                         },
                         [this] { return now; }};
};

HostDisplay display(std::size_t index, ScreenRect bounds = {0, 0, 1920, 1080}) {
  return HostDisplay{.index = index, .count = 2, .bounds = bounds};
}

FrozenFrame frame(std::string id) {
  FrozenFrame f;
  f.selection_id = std::move(id);
  f.display = OcrMonitor{0, "DP-1", {0, 0, 64, 32}, 1.0};
  RgbImage img{64, 32, std::vector<std::uint8_t>(64 * 32 * 3, 7)};
  f.image = std::make_shared<const RgbImage>(std::move(img));
  return f;
}

TEST(CaptureRegistry, SelectionOpensClosesOnlyByItsId) {
  Fixture fx;
  fx.registry.open_selection(frame("a"));
  EXPECT_EQ(fx.registry.close_selection("b"), nullptr);
  ASSERT_NE(fx.registry.open_frame(), nullptr);
  auto taken = fx.registry.close_selection("a");
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->selection_id, "a");
  EXPECT_EQ(fx.registry.open_frame(), nullptr);
  EXPECT_EQ(fx.registry.close_selection("a"), nullptr);
}

TEST(CaptureRegistry, ConfirmedAreaOnceWithinThirtySeconds) {
  Fixture fx;
  const FrozenFrame f = frame("s1");
  fx.registry.confirm(f, 0, {8, 4, 16, 8});
  auto first = fx.registry.take_confirmed_area();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (ConfirmedArea{"s1", 0, {8, 4, 16, 8}}));
  EXPECT_FALSE(fx.registry.take_confirmed_area());  // once
  // The cut stays for the frozen capture answer while in time.
  auto kept = fx.registry.confirmed("s1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->crop.width, 16u);
  EXPECT_FALSE(fx.registry.confirmed("other"));

  // Exactly 30 s still counts; a nanosecond more drops the slot.
  fx.registry.confirm(f, 0, {8, 4, 16, 8});
  fx.now += std::chrono::seconds{30};
  EXPECT_TRUE(fx.registry.take_confirmed_area());
  fx.registry.confirm(f, 0, {8, 4, 16, 8});
  fx.now += std::chrono::seconds{30} + std::chrono::nanoseconds{1};
  EXPECT_FALSE(fx.registry.confirmed("s1"));
  EXPECT_FALSE(fx.registry.take_confirmed_area());
  fx.now -= std::chrono::seconds{60};  // the slot was emptied, not merely hidden
  EXPECT_FALSE(fx.registry.confirmed("s1"));
}

TEST(CaptureRegistry, ConfirmedAreaClearedByFailedCutReleaseAndNextSelection) {
  Fixture fx;
  const FrozenFrame f = frame("s1");
  fx.registry.confirm(f, 0, {8, 4, 16, 8});
  fx.registry.confirm(f, 0, {60, 0, 16, 8});  // outside the frozen image
  EXPECT_FALSE(fx.registry.take_confirmed_area());

  fx.registry.confirm(f, 0, {8, 4, 16, 8});
  fx.registry.release_confirmed("other");
  EXPECT_TRUE(fx.registry.confirmed("s1"));
  fx.registry.release_confirmed("s1");
  EXPECT_FALSE(fx.registry.confirmed("s1"));

  fx.registry.confirm(f, 0, {8, 4, 16, 8});
  fx.registry.open_selection(frame("s2"));
  EXPECT_FALSE(fx.registry.take_confirmed_area());
}

TEST(CaptureRegistry, SessionsComeFromTheGivenOrArmedDisplay) {
  Fixture fx;
  // Nothing given, nothing armed: nothing registered; a later lookup creates it from a display armed afterwards.
  fx.registry.session_started("r1", std::nullopt);
  EXPECT_EQ(fx.registry.live_count(), 0u);
  fx.registry.arm(display(1));
  auto s = fx.registry.session("r1");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->display.index, 1u);
  EXPECT_EQ(fx.registry.session("r1"), s);  // the same session again, the armed slot not needed
  EXPECT_EQ(fx.registry.session("r2"), nullptr);  // the armed display was consumed

  // A given display wins over the armed one, and the start consumes the armed one anyway.
  fx.registry.arm(display(3));
  fx.registry.session_started("r2", display(2));
  EXPECT_EQ(fx.registry.session_display("r2")->index, 2u);
  EXPECT_EQ(fx.registry.session("r3"), nullptr);

  // A second start keeps the first session.
  fx.registry.session_started("r2", display(5));
  EXPECT_EQ(fx.registry.session_display("r2")->index, 2u);

  // An empty id never takes the armed display.
  fx.registry.arm(display(4));
  EXPECT_EQ(fx.registry.session(""), nullptr);
  EXPECT_EQ(fx.registry.session("r4")->display.index, 4u);
}

TEST(CaptureRegistry, EndedIdsStayRefusedWhileAmongTheLast32) {
  Fixture fx;
  fx.registry.session_started("old", display(0));
  fx.registry.session_ended("old");
  fx.registry.session_ended("old");  // one copy in the ring
  EXPECT_EQ(fx.registry.live_count(), 0u);
  EXPECT_FALSE(fx.registry.session_display("old"));

  // A late start consumes the armed display and registers nothing; a lookup creates nothing.
  fx.registry.arm(display(1));
  fx.registry.session_started("old", std::nullopt);
  EXPECT_EQ(fx.registry.live_count(), 0u);
  EXPECT_EQ(fx.registry.session("new"), nullptr);  // the armed display is gone
  fx.registry.arm(display(1));
  EXPECT_EQ(fx.registry.session("old"), nullptr);

  // 31 further distinct ends keep "old" in the ring (it was added once); the 32nd pushes it out.
  for (int i = 0; i < 31; ++i) fx.registry.session_ended("x" + std::to_string(i));
  fx.registry.session_started("old", display(2));
  EXPECT_EQ(fx.registry.live_count(), 0u);
  fx.registry.session_ended("x31");
  fx.registry.session_started("old", display(2));
  EXPECT_EQ(fx.registry.session_display("old")->index, 2u);
}

TEST(CaptureRegistry, KeptFramesAndSpareBuffers) {
  Fixture fx;
  fx.registry.session_started("r", display(0));
  auto s = fx.registry.session("r");
  {
    std::lock_guard lock(s->m);
    s->kept = KeptFrame{std::vector<std::uint8_t>(100, 1), std::nullopt, 7, {0, 0, 5, 5}};
  }
  EXPECT_FALSE(fx.registry.take_kept("r", 6));
  EXPECT_FALSE(fx.registry.take_kept("nobody", 7));
  auto kept = fx.registry.take_kept("r", 7);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pixels.size(), 100u);
  EXPECT_FALSE(fx.registry.take_kept("r", 7));  // moved out

  // The buffer comes back as the spare one; a second one while the slot is full is released.
  const auto* first = kept->pixels.data();
  fx.registry.give_back("r", std::move(kept->pixels));
  fx.registry.give_back("r", std::vector<std::uint8_t>(50, 2));
  {
    std::lock_guard lock(s->m);
    EXPECT_EQ(s->spare.data(), first);
    EXPECT_EQ(s->spare.size(), 100u);
  }

  // A kept frame nobody took: its pixels become the spare buffer only when that slot is empty.
  {
    std::lock_guard lock(s->m);
    s->kept = KeptFrame{std::vector<std::uint8_t>(30, 3), std::nullopt, 8, {}};
    s->discard_kept();
    EXPECT_FALSE(s->kept);
    EXPECT_EQ(s->spare.size(), 100u);
    s->spare = {};
    s->spare.shrink_to_fit();
    s->kept = KeptFrame{std::vector<std::uint8_t>(30, 3), std::nullopt, 9, {}};
    s->discard_kept();
    EXPECT_EQ(s->spare.size(), 30u);
  }
}

TEST(CaptureRegistry, EmptySourceAnswersNothing) {
  auto source = empty_source(display(0));
  std::vector<std::uint8_t> px;
  EXPECT_TRUE(source->rects().empty());
  EXPECT_GE(source->capture({0, 0, 10, 10}, px), kCaptureFailed);
  EXPECT_FALSE(source->window());
}

TEST(CaptureRegistry, RacingLookupsShareOneSession) {
  Fixture fx;
  for (int round = 0; round < 50; ++round) {
    const std::string id = "race" + std::to_string(round);
    fx.registry.arm(display(0));
    std::shared_ptr<LiveSession> a, b;
    std::thread t1([&] { a = fx.registry.session(id); });
    std::thread t2([&] { b = fx.registry.session(id); });
    t1.join();
    t2.join();
    // One armed display makes at most one session; whoever lost finds the winner's.
    ASSERT_TRUE(a || b);
    if (a && b) {
      EXPECT_EQ(a, b);
    }
    EXPECT_EQ(fx.registry.session(id), a ? a : b);
  }
}

}  // namespace
}  // namespace kavrel::client::screen_capture
