// The overlay's visibility, the automatic-hide record and placement, over the
// real application handle and a scripted host (this thread plays the main loop).
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "client/app_handle/webview_app_handle.h"
#include "client/overlay/click_through.h"
#include "client/overlay/placement.h"
#include "client/overlay/restore_state.h"
#include "client/overlay/visibility.h"
#include "client/session_state/session_state.h"
#include "core/runtime/runtime.h"
#include "platform/shell/fake_host.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client::overlay {
namespace {

using namespace std::chrono_literals;
using platform::shell::FakeHost;
using platform::shell::Monitor;
using Op = FakeHost::Op;

platform::shell::WindowSpec spec(std::string label, bool visible, platform::shell::Position at = {100, 50},
                                 platform::shell::Size size = {800, 240}) {
  platform::shell::WindowSpec s;
  s.label = std::move(label);
  s.visible = visible;
  s.position = at;
  s.size = size;
  return s;
}

class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    overlay_restore::reset();
    runtime::RuntimeOptions options;
    options.name = "overlay-test";
    options.worker_threads = 1;
    runtime_ = std::move(runtime::Runtime::create(std::move(options)).value());
    app_ = std::make_unique<WebviewAppHandle>(host_, *runtime_);
    set_area_read(std::nullopt);
  }
  void TearDown() override {
    overlay_restore::reset();
    set_area_read(std::nullopt);
  }

  void make_overlay(bool visible) { ASSERT_TRUE(host_.create_window(spec("overlay", visible))); }
  void open_area_selector() { ASSERT_TRUE(host_.create_window(spec("ocr-region", true))); }
  bool overlay_shown() { return host_.window("overlay")->visible; }
  OverlayEnv env() { return OverlayEnv{*app_, visible_, {&session_, nullptr, nullptr}}; }
  std::size_t visibility_events() {
    std::size_t n = 0;
    for (const auto& e : host_.events())
      if (e.name == "overlay-visibility-changed") {
        EXPECT_EQ(e.payload, "false");
        EXPECT_FALSE(e.target.has_value());
        ++n;
      }
    return n;
  }

  FakeHost host_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<WebviewAppHandle> app_;
  std::atomic<bool> visible_{false};
  SessionStateManager session_;
};

const HiddenPlacement kEarlier{7, 9, PhysicalSize{300, 100}};

// A fresh host with a visible overlay, for one case of a table; the record
// starts empty and the flag set.
struct Scene {
  Scene(runtime::Runtime& rt, bool session_busy) : app(host, rt) {
    EXPECT_TRUE(host.create_window(spec("overlay", true)));
    if (session_busy) session.begin_preparing("test");
    overlay_restore::reset();
  }
  OverlayEnv env() { return OverlayEnv{app, flag, {&session, nullptr, nullptr}}; }
  FakeHost host;
  WebviewAppHandle app;
  SessionStateManager session;
  std::atomic<bool> flag{true};
};

TEST_F(Overlay, ShowClearsTheRestoreRecordAndKeepsTheOverlayOutOfTheTaskBar) {
  make_overlay(false);
  overlay_restore::record_hide(kEarlier, true);
  testing::CapturedLog log(log::Level::info);

  ASSERT_TRUE(show_overlay_here(env()));
  EXPECT_TRUE(overlay_shown());
  EXPECT_TRUE(visible_.load());
  EXPECT_TRUE(host_.window("overlay")->spec.skip_taskbar);
  EXPECT_FALSE(overlay_restore_pending());
  EXPECT_FALSE(overlay_restore::snapshot().hidden_placement);
  EXPECT_TRUE(log.contains("Overlay window shown"));
}

TEST_F(Overlay, AFailedShowReportsTheShellAndLeavesTheFlagButTheRecordIsAlreadyForgotten) {
  make_overlay(false);
  overlay_restore::record_hide(kEarlier, true);
  host_.fail_next(Op::Show, "the display went away");

  auto shown = show_overlay_here(env());
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "the display went away");
  EXPECT_FALSE(visible_.load());
  EXPECT_FALSE(overlay_restore_pending());
  EXPECT_FALSE(overlay_restore::snapshot().hidden_placement);
}

TEST_F(Overlay, ShowWithoutTheWindowFailsAndKeepsTheRecord) {
  overlay_restore::record_hide(kEarlier, true);
  auto shown = show_overlay_here(env());
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "Overlay window not found");
  EXPECT_TRUE(overlay_restore_pending());
  EXPECT_EQ(overlay_restore::snapshot().hidden_placement, kEarlier);
}

TEST_F(Overlay, ShowWhileTheAreaSelectorIsOpenHidesTheOverlayWithoutTouchingTheRecord) {
  make_overlay(true);
  visible_ = true;
  open_area_selector();
  overlay_restore::record_hide(kEarlier, false);
  testing::CapturedLog log(log::Level::info);

  ASSERT_TRUE(show_overlay_here(env()));  // refused, but not an error
  EXPECT_FALSE(overlay_shown());
  EXPECT_FALSE(visible_.load());
  EXPECT_EQ(visibility_events(), 1u);
  EXPECT_TRUE(log.contains("Overlay show refused (reason: area-selector)"));
  EXPECT_TRUE(log.contains("Overlay window hidden (reason: area-selector)"));
  EXPECT_FALSE(overlay_restore_pending());
  EXPECT_EQ(overlay_restore::snapshot().hidden_placement, kEarlier);
  EXPECT_FALSE(overlay_auto_show_allowed(*app_));
}

TEST_F(Overlay, AForcedAutomaticHideRecordsWhereTheOverlayStoodOnce) {
  make_overlay(true);
  visible_ = true;

  ASSERT_TRUE(apply_visibility(env(), kReasonExclusiveFullscreen, true));
  EXPECT_FALSE(overlay_shown());
  EXPECT_FALSE(visible_.load());
  EXPECT_EQ(visibility_events(), 1u);
  auto record = overlay_restore::snapshot();
  EXPECT_TRUE(record.restore_pending);
  EXPECT_EQ(record.hidden_placement, (HiddenPlacement{100, 50, PhysicalSize{800, 240}}));

  // Already hidden: nothing but the flag, no second event.
  overlay_restore::record_hide(kEarlier, false);
  visible_ = true;
  ASSERT_TRUE(apply_visibility(env(), kReasonExclusiveFullscreen, true));
  EXPECT_FALSE(visible_.load());
  EXPECT_EQ(visibility_events(), 1u);
  EXPECT_FALSE(overlay_restore_pending());
  EXPECT_EQ(overlay_restore::snapshot().hidden_placement, kEarlier);
}

TEST_F(Overlay, AnAutomaticHideRecordsWhatTheShellCouldReport) {
  struct Case {
    const char* name;
    std::optional<Op> failing;
    bool force;
    bool session_running;
    bool pending;
    std::optional<HiddenPlacement> placement;
  };
  const Case cases[] = {
      {"position unreadable", Op::QueryPosition, true, false, true, std::nullopt},
      {"size unreadable", Op::QuerySize, true, false, true, HiddenPlacement{100, 50, std::nullopt}},
      {"not forced, capture idle", std::nullopt, false, false, false, HiddenPlacement{100, 50, PhysicalSize{800, 240}}},
      {"not forced, session running", std::nullopt, false, true, true,
       HiddenPlacement{100, 50, PhysicalSize{800, 240}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene(*runtime_, c.session_running);
    if (c.failing) scene.host.fail_next(*c.failing, "no answer");
    ASSERT_TRUE(apply_visibility(scene.env(), "exclusive-fullscreen", c.force));
    auto record = overlay_restore::snapshot();
    EXPECT_EQ(record.restore_pending, c.pending);
    EXPECT_EQ(record.hidden_placement, c.placement);
    EXPECT_FALSE(scene.flag.load());
  }
}

TEST_F(Overlay, AnAutomaticHideReportsAFailedVisibilityQueryAndChangesNothing) {
  make_overlay(true);
  visible_ = true;
  host_.fail_next(Op::QueryVisible, "window system busy");
  auto done = apply_visibility(env(), "exclusive-fullscreen", true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "window system busy");
  EXPECT_TRUE(overlay_shown());
  EXPECT_TRUE(visible_.load());
  EXPECT_FALSE(overlay_restore_pending());
  // No overlay at all: nothing to do, the flag is cleared.
  FakeHost empty;
  WebviewAppHandle app(empty, *runtime_);
  EXPECT_TRUE(apply_visibility(OverlayEnv{app, visible_, {}}, "exclusive-fullscreen", true));
  EXPECT_FALSE(visible_.load());
}

TEST_F(Overlay, HideReasonsAreLoggedByTheirLabel) {
  const std::pair<std::optional<std::string>, std::string_view> cases[] = {
      {std::nullopt, "unspecified"},
      {"", "other"},
      {"Fullscreen", "other"},
      {"tray2", "other"},
      {"user closed", "other"},
      {std::string(33, 'a'), "other"},
      {std::string(32, 'a'), std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")},
      {"fullscreen-start", "fullscreen-start"},
      {"tray-menu", "tray-menu"},
  };
  for (const auto& [reason, label] : cases) {
    SCOPED_TRACE(reason.value_or("(none)"));
    EXPECT_EQ(hide_reason_label(reason), label);
  }
  make_overlay(true);
  testing::CapturedLog log(log::Level::info);
  ASSERT_TRUE(hide_overlay_here(env(), std::string("Tray Menu")));
  EXPECT_TRUE(log.contains("Overlay window hidden (reason: other)"));
}

TEST_F(Overlay, HideKeepsAPendingRestoreOnlyForAFullscreenStartWhileCaptureIsBusy) {
  struct Case {
    const char* name;
    std::optional<std::string> reason;
    bool busy;
    bool pending_after;
  };
  const Case cases[] = {
      {"fullscreen-start, busy", "fullscreen-start", true, true},
      {"fullscreen-start, idle", "fullscreen-start", false, false},
      {"other reason, busy", "user", true, false},
      {"no reason", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene(*runtime_, c.busy);
    overlay_restore::record_hide(kEarlier, true);
    ASSERT_TRUE(hide_overlay_here(scene.env(), c.reason));
    EXPECT_FALSE(scene.host.window("overlay")->visible);
    EXPECT_FALSE(scene.flag.load());
    EXPECT_EQ(overlay_restore_pending(), c.pending_after);
    EXPECT_EQ(overlay_restore::snapshot().hidden_placement, kEarlier);  // never touched by a hide
    EXPECT_TRUE(scene.host.events().empty());
  }
  // Without the window the forget has already happened.
  overlay_restore::record_hide(kEarlier, true);
  FakeHost none;
  WebviewAppHandle app(none, *runtime_);
  auto hidden = hide_overlay_here(OverlayEnv{app, visible_, {}}, std::nullopt);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "Overlay window not found");
  EXPECT_FALSE(overlay_restore_pending());
}

TEST_F(Overlay, ScreenCaptureIsBusyByPhaseCaptureSelectorAndRecentStarts) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::optional<seconds> began_ago;
    std::optional<seconds> ended_ago;
    bool busy;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, false},
      {"began 29 s ago", seconds(29), std::nullopt, true},
      {"began 31 s ago", seconds(31), std::nullopt, false},
      {"began 31 s ago, ended 1 s ago", seconds(31), seconds(1), true},
      {"ended 3 s ago", std::nullopt, seconds(3), false},
      {"began in the future", seconds(-5), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    overlay_restore::reset();
    if (c.ended_ago) fullscreen_restore::screen_start_ended(true, t0 - *c.ended_ago);
    if (c.began_ago) fullscreen_restore::screen_start_began(t0 - *c.began_ago);
    EXPECT_EQ(auto_ocr::screen_capture_busy(*app_, {&session_, nullptr, nullptr}, t0), c.busy);
  }
  overlay_restore::reset();
  EXPECT_TRUE(auto_ocr::screen_capture_busy(*app_, {nullptr, [] { return true; }, nullptr}, t0));
  EXPECT_TRUE(auto_ocr::screen_capture_busy(*app_, {nullptr, [] { return false; }, [] { return true; }}, t0));
  EXPECT_FALSE(auto_ocr::screen_capture_busy(*app_, {nullptr, [] { return false; }, [] { return false; }}, t0));
  session_.begin_preparing("test");
  EXPECT_TRUE(auto_ocr::screen_capture_busy(*app_, {&session_, nullptr, nullptr}, t0));
  session_.set_idle("done");
  EXPECT_FALSE(auto_ocr::screen_capture_busy(*app_, {&session_, nullptr, nullptr}, t0));
  open_area_selector();
  EXPECT_TRUE(auto_ocr::screen_capture_busy(*app_, {&session_, nullptr, nullptr}, t0));
  // The ended mark goes with a full forget; the start mark is cleared when the start ends.
  fullscreen_restore::screen_start_began(t0);
  fullscreen_restore::screen_start_ended(true, t0);
  EXPECT_FALSE(overlay_restore::snapshot().screen_start_began);
  fullscreen_restore::forget(fullscreen_restore::ForgetMode::at_start);
  EXPECT_TRUE(overlay_restore::snapshot().screen_start_ended);
  fullscreen_restore::forget(fullscreen_restore::ForgetMode::after_show);
  EXPECT_TRUE(overlay_restore::snapshot().screen_start_ended);
  fullscreen_restore::forget(fullscreen_restore::ForgetMode::full);
  EXPECT_FALSE(overlay_restore::snapshot().screen_start_ended);
  // A start that failed leaves nothing that keeps capture busy, and drops the
  // end mark of an earlier start.
  ASSERT_TRUE(host_.destroy("ocr-region"));
  fullscreen_restore::screen_start_ended(true, t0);
  EXPECT_TRUE(auto_ocr::screen_capture_busy(*app_, {&session_, nullptr, nullptr}, t0 + 1s));
  fullscreen_restore::screen_start_began(t0);
  fullscreen_restore::screen_start_ended(false, t0);
  EXPECT_EQ(overlay_restore::snapshot().screen_start_began, std::nullopt);
  EXPECT_EQ(overlay_restore::snapshot().screen_start_ended, std::nullopt);
  EXPECT_FALSE(auto_ocr::screen_capture_busy(*app_, {&session_, nullptr, nullptr}, t0 + 1s));
}

TEST(OverlayPreset, PlacesAreComputedOnTheMonitorAndKeptOnIt) {
  const MonitorArea big{{0, 0}, {2560, 1440}};
  const MonitorArea left_of_primary{{-1920, 0}, {1920, 1080}};
  const MonitorArea small{{100, 200}, {640, 480}};
  struct Case {
    const char* name;
    MonitorArea monitor;
    PhysicalSize size;
    PhysicalPoint at;
  };
  const Case cases[] = {
      {"center", big, {800, 240}, {880, 600}},
      {"bottom-right", big, {800, 240}, {1740, 1180}},
      {"top-left", big, {800, 240}, {20, 20}},
      {"top-center", big, {801, 240}, {879, 20}},
      {"middle-left", big, {800, 241}, {20, 599}},
      {"bottom-center", big, {800, 240}, {880, 1180}},
      {"top-right", left_of_primary, {1000, 240}, {-1020, 20}},
      {"middle-right", left_of_primary, {1000, 240}, {-1020, 420}},
      {"bottom-left", left_of_primary, {1000, 240}, {-1900, 820}},
      // At least as large as the monitor: its edge, whatever the preset.
      {"bottom-right", small, {640, 480}, {100, 200}},
      {"top-left", small, {1003, 600}, {100, 200}},
      {"center", small, {1003, 100}, {100, 390}},
      // The margin pushes a nearly full-width window off the edge: kept on the monitor.
      {"top-right", small, {630, 100}, {100, 220}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preset_position(c.name, c.monitor, c.size), c.at);
  }
  for (const char* unknown : {"Center", "middle", "", "top_left"}) EXPECT_FALSE(preset_position(unknown, big, {1, 1}));
}

TEST_F(Overlay, PresetsUsePhysicalPixelsOfTheChosenMonitor) {
  make_overlay(true);
  // One display at scale 2: 1280x720 logical is 2560x1440 physical; the
  // overlay's 400x120 logical is 800x240 physical.
  host_.set_monitors({Monitor{"hidpi", {0, 0}, {1280, 720}, 2.0, true}});
  ASSERT_TRUE(host_.set_size("overlay", {400, 120}));
  ASSERT_TRUE(host_.set_position("overlay", {10, 10}));
  overlay_restore::record_hide(kEarlier, false);

  ASSERT_TRUE(position_overlay_preset_here(*app_, "center", std::nullopt));
  EXPECT_EQ(host_.window("overlay")->spec.position, (platform::shell::Position{440, 300}));
  EXPECT_FALSE(overlay_restore::snapshot().hidden_placement);
  auto geometry = get_overlay_position_here(*app_);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(**geometry, (OverlayGeometry{880, 600, 800, 240}));

  struct Refusal {
    std::string name;
    std::optional<std::uint64_t> index;
    std::string error;
  };
  const Refusal refusals[] = {
      {"center", 1, "Monitor not found"},
      {"Center", 0, "Unknown position: Center"},
      {"left", std::nullopt, "Unknown position: left"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto placed = position_overlay_preset_here(*app_, r.name, r.index);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), r.error);
    EXPECT_EQ(host_.window("overlay")->spec.position, (platform::shell::Position{440, 300}));
  }
  host_.fail_next(Op::SetPosition, "move refused");
  auto refused = position_overlay_preset_here(*app_, "top-left", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "move refused");
}

// Without a compositor the overlay is an opaque box: while the main window is shown, its preset place moves
// to the nearest place beside the main window, narrowed when no free band holds it whole.
TEST_F(Overlay, WithoutACompositorThePresetKeepsClearOfTheMainWindow) {
  make_overlay(true);
  host_.set_monitors({Monitor{"screen", {0, 0}, {1280, 1024}, 1.0, true}});
  ASSERT_TRUE(host_.create_window(spec("main", true)));
  ASSERT_TRUE(host_.set_size("main", {700, 840}));
  ASSERT_TRUE(host_.set_position("main", {290, 92}));
  struct Case {
    const char* name;
    bool composited;
    bool main_shown;
    platform::shell::Position at;
    platform::shell::Size size;
  };
  const Case cases[] = {
      // The preset as it is where the screen composites, or where the main window is hidden.
      {"bottom-center", true, true, {240, 764}, {800, 240}},
      {"bottom-center", false, false, {240, 764}, {800, 240}},
      // The centred main window leaves 290 pixels on either side: the overlay narrows to fit the nearer one.
      {"bottom-center", false, true, {40, 764}, {242, 240}},
      {"top-right", false, true, {40, 20}, {242, 240}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.composited ? " composited" : " opaque") + (c.main_shown ? " main shown" : ""));
    host_.set_composited(c.composited);
    ASSERT_TRUE(host_.set_size("overlay", {800, 240}));
    ASSERT_TRUE(c.main_shown ? host_.show("main") : host_.hide("main"));
    ASSERT_TRUE(position_overlay_preset_here(*app_, c.name, 0));
    EXPECT_EQ(host_.window("overlay")->spec.position, c.at);
    EXPECT_EQ(host_.window("overlay")->spec.size, c.size);
  }

  const MonitorArea screen{{0, 0}, {1280, 1024}};
  const MonitorArea wide{{0, 0}, {1920, 1080}};
  struct Pure {
    const char* what;
    MonitorArea monitor;
    PhysicalPoint main_at;
    PhysicalSize main_size;
    PresetPlace place;
  };
  const Pure pure[] = {
      {"a place that leaves the main window uncovered is kept", screen, {440, 100}, {400, 500},
       {"bottom-center", {240, 764}, {800, 240}, false}},
      {"the nearest whole place: right of a main window at the left edge", wide, {0, 0}, {700, 840},
       {"bottom-center", {708, 820}, {800, 240}, true}},
      {"a main window at the top leaves room below", screen, {290, 0}, {700, 700},
       {"bottom-center", {240, 764}, {800, 240}, false}},
      {"a main window over most of the display: the preset that covers the least", screen, {40, 12}, {1200, 1000},
       {"top-left", {20, 20}, {800, 240}, true}},
  };
  for (const auto& c : pure) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(preset_clear_of("bottom-center", c.monitor, {800, 240}, c.main_at, c.main_size), c.place);
  }
  EXPECT_FALSE(preset_clear_of("nowhere", screen, {800, 240}, {440, 100}, {400, 500}));
}

// An overlay shown where it stands (its first place, top left, or where it was left) moves beside the
// main window first when, without a compositor, it would cover it; otherwise it stays where it is.
TEST_F(Overlay, WithoutACompositorAnOverlayShownWhereItStandsKeepsClearOfTheMainWindow) {
  make_overlay(false);
  host_.set_monitors({Monitor{"screen", {0, 0}, {1280, 1024}, 1.0, true}});
  ASSERT_TRUE(host_.create_window(spec("main", true)));
  ASSERT_TRUE(host_.set_size("main", {700, 840}));
  ASSERT_TRUE(host_.set_position("main", {290, 92}));
  struct Case {
    const char* what;
    bool composited;
    bool main_shown;
    platform::shell::Position from;
    platform::shell::Position at;
    platform::shell::Size size;
  };
  const Case cases[] = {
      {"its first place over the main window's top left: beside it, narrowed", false, true, {10, 10}, {20, 10}, {242, 240}},
      {"where the screen composites it may stand over it", true, true, {10, 10}, {10, 10}, {800, 240}},
      {"with the main window hidden nothing is covered", false, false, {10, 10}, {10, 10}, {800, 240}},
      {"a place that covers nothing is kept", false, true, {1000, 10}, {1000, 10}, {800, 240}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_.set_composited(c.composited);
    ASSERT_TRUE(host_.set_size("overlay", {800, 240}));
    ASSERT_TRUE(host_.set_position("overlay", c.from));
    ASSERT_TRUE(c.main_shown ? host_.show("main") : host_.hide("main"));
    keep_overlay_clear_here(*app_);
    EXPECT_EQ(host_.window("overlay")->spec.position, c.at);
    EXPECT_EQ(host_.window("overlay")->spec.size, c.size);
  }
}

// Moved off the main window for screen translation, the overlay leaves the chat box being read in
// sight where some place beside the main window does; where none does, it goes where it would go
// without the chat box.
TEST(OverlayPlacement, AMovedOverlayLeavesTheChatBoxBeingReadInSightWhereItCan) {
  const MonitorArea screen{{0, 0}, {1280, 1024}};
  const PhysicalPoint main_at{0, 0};
  const PhysicalSize main_size{400, 840};
  const PhysicalPoint from{40, 764};
  const PhysicalSize size{242, 240};
  const PresetPlace plain = place_clear_of(from, "", screen, size, main_at, main_size);
  ASSERT_TRUE(plain.moved);
  struct Case {
    const char* what;
    KeptInSight chat;
    bool like_plain;
  };
  const Case cases[] = {
      {"a chat box right of the main window: the overlay goes below the main window", {{460, 704}, {804, 304}}, false},
      {"a chat box away from where it goes: as without it", {{900, 20}, {300, 200}}, true},
      {"a chat box over every free place: as without it", {{0, 0}, {1280, 1024}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PresetPlace placed = place_clear_of(from, "", screen, size, main_at, main_size, c.chat);
    EXPECT_TRUE(placed.moved);
    if (c.like_plain) {
      EXPECT_EQ(placed.at, plain.at);
      EXPECT_EQ(placed.size, plain.size);
      continue;
    }
    const auto apart = [](std::int64_t a, std::int64_t a_len, std::int64_t b, std::int64_t b_len) {
      return a + a_len <= b || b + b_len <= a;
    };
    EXPECT_TRUE(apart(placed.at.x, placed.size.width, c.chat.at.x, c.chat.size.width) ||
                apart(placed.at.y, placed.size.height, c.chat.at.y, c.chat.size.height))
        << placed.at.x << "," << placed.at.y << " " << placed.size.width << "x" << placed.size.height;
    EXPECT_TRUE(apart(placed.at.x, placed.size.width, main_at.x, main_size.width) ||
                apart(placed.at.y, placed.size.height, main_at.y, main_size.height));
  }
  // Beside the main window but over the chat box (it went along with the main window): moved off
  // the chat box, still beside the main window.
  const KeptInSight chat{{460, 704}, {804, 304}};
  const PresetPlace off = place_clear_of({408, 672}, "", screen, size, main_at, main_size, chat);
  EXPECT_TRUE(off.moved);
  EXPECT_TRUE(off.at.x >= 460 + 804 || off.at.x + std::int64_t{off.size.width} <= 460 || off.at.y >= 704 + 304 ||
              off.at.y + std::int64_t{off.size.height} <= 704)
      << off.at.x << "," << off.at.y;
  EXPECT_TRUE(off.at.x >= 400 || off.at.y >= 840) << off.at.x << "," << off.at.y;
  // Off the main window and off the chat box: it stays.
  EXPECT_FALSE(place_clear_of({900, 300}, "", screen, size, main_at, main_size, chat).moved);
  // A main window down the whole left side and a chat box over every place right of it: the corner
  // that covers the least of the chat box, the result window's rule (here over the main window).
  const PresetPlace corner =
      place_clear_of(from, "", screen, size, main_at, {400, 1024}, KeptInSight{{300, 0}, {980, 1024}});
  EXPECT_EQ(corner, (PresetPlace{"", {20, 20}, size, true}));
}

// Wherever the overlay goes, it does not stand over the area that screen translation reads: where it
// would, it takes the corner of that area's display that covers the least of it (the result window's
// rule), unless no corner covers less.
TEST(OverlayPlacement, AnOverlayOverTheAreaReadTakesTheCornerThatCoversLeastOfIt) {
  const AreaRead chat{{460, 704, 800, 300}, {0, 0, 1280, 1024}};
  const PhysicalSize size{800, 240};
  const struct {
    const char* what;
    AreaRead read;
    PhysicalPoint from;
    PhysicalPoint at;
  } cases[] = {
      {"off the chat box: it stays", chat, {20, 20}, {20, 20}},
      {"at the bottom centre over the chat box's top rows: the top right corner", chat, {240, 764}, {460, 20}},
      {"a chat box up the right: the top left corner", {{900, 0, 380, 1024}, {0, 0, 1280, 1024}}, {400, 400}, {20, 20}},
      {"on a display on the right", {{1740, 704, 500, 300}, {1280, 0, 1920, 1080}}, {1600, 700}, {2380, 20}},
      {"a chat box over the whole display: no corner covers less, it stays", {{0, 0, 1280, 1024}, {0, 0, 1280, 1024}},
       {240, 764}, {240, 764}},
  };
  for (const auto& c : cases) EXPECT_EQ(off_area_read(c.from, size, c.read), c.at) << c.what;
}

// Where the screen composites (or the main window is hidden) nothing keeps the overlay off the main
// window, but the area being read does: a preset over it, an overlay shown over it, one brought back
// over it after the selector; one brought back elsewhere stays where it stood.
TEST_F(Overlay, TheOverlayIsNeverPlacedOverTheAreaBeingRead) {
  make_overlay(false);
  host_.set_monitors({Monitor{"screen", {0, 0}, {1280, 1024}, 1.0, true}});
  testing::CapturedLog log(log::Level::info);
  // Nothing read yet: the preset as it is.
  ASSERT_TRUE(position_overlay_preset_here(*app_, "bottom-center", 0));
  EXPECT_EQ(host_.window("overlay")->spec.position, (platform::shell::Position{240, 764}));

  set_area_read(AreaRead{{460, 704, 800, 300}, {0, 0, 1280, 1024}});
  ASSERT_TRUE(position_overlay_preset_here(*app_, "bottom-center", 0));
  EXPECT_EQ(host_.window("overlay")->spec.position, (platform::shell::Position{460, 20}));
  EXPECT_TRUE(log.contains("[OVERLAY] bottom-center would cover the area being read; placed at (460, 20) instead"));
  ASSERT_TRUE(position_overlay_preset_here(*app_, "top-left", 0));
  EXPECT_EQ(host_.window("overlay")->spec.position, (platform::shell::Position{20, 20}));

  const struct {
    const char* what;
    ShowPlace place;
    platform::shell::Position from;
    platform::shell::Position at;
  } shows[] = {
      {"shown over it", ShowPlace::keep_clear_of_main, {240, 764}, {460, 20}},
      {"shown elsewhere", ShowPlace::keep_clear_of_main, {100, 50}, {100, 50}},
      {"back over it after the selector", ShowPlace::where_it_stood, {300, 700}, {460, 20}},
      {"back elsewhere after the selector", ShowPlace::where_it_stood, {100, 50}, {100, 50}},
  };
  for (const auto& c : shows) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(host_.hide("overlay"));
    ASSERT_TRUE(host_.set_position("overlay", c.from));
    ASSERT_TRUE(show_overlay_here(env(), c.place));
    EXPECT_TRUE(overlay_shown());
    EXPECT_EQ(host_.window("overlay")->spec.position, c.at);
  }
}

// Without a compositor, an overlay that goes along with the main window onto the area being read is
// moved off it, still beside the main window.
TEST_F(Overlay, WithoutACompositorAnOverlayFollowingTheMainWindowKeepsOffTheAreaBeingRead) {
  make_overlay(true);
  host_.set_composited(false);
  host_.set_monitors({Monitor{"screen", {0, 0}, {1280, 1024}, 1.0, true}});
  ASSERT_TRUE(host_.create_window(spec("main", true, {0, 0}, {400, 600})));
  ASSERT_TRUE(host_.set_size("overlay", {400, 200}));
  ASSERT_TRUE(host_.set_position("overlay", {0, 0}));
  // Over the main window: put beside it, where it then goes along with it.
  keep_overlay_clear_here(*app_);
  ASSERT_EQ(host_.window("overlay")->spec.position, (platform::shell::Position{408, 0}));
  set_area_read(AreaRead{{300, 300, 600, 300}, {0, 0, 1280, 1024}});
  const auto apart = [](platform::shell::Position a, platform::shell::Size as, std::int64_t x, std::int64_t y,
                        std::int64_t w, std::int64_t h) {
    return a.x + std::int64_t{as.width} <= x || x + w <= a.x || a.y + std::int64_t{as.height} <= y || y + h <= a.y;
  };
  // Down (where going along would put it on the chat box), a little further, and back up: it
  // moves straight to a place off the chat box, never through one on it.
  for (const platform::shell::Position main_at : {platform::shell::Position{0, 300}, {0, 320}, {0, 100}}) {
    SCOPED_TRACE(std::to_string(main_at.x) + "," + std::to_string(main_at.y));
    const std::size_t before = host_.window("overlay")->moves.size();
    ASSERT_TRUE(host_.set_position("main", main_at));
    main_window_moved_here(*app_);
    const auto overlay = *host_.window("overlay");
    const std::vector<platform::shell::Position> moves(overlay.moves.begin() + before, overlay.moves.end());
    EXPECT_LE(moves.size(), 1U);
    for (const auto at : moves) {
      EXPECT_TRUE(apart(at, overlay.spec.size, 300, 300, 600, 300)) << at.x << "," << at.y;
      EXPECT_TRUE(apart(at, overlay.spec.size, main_at.x, main_at.y, 400, 600)) << at.x << "," << at.y;
    }
  }
}

TEST_F(Overlay, MovesAndSizesAnswerForTheWindowAndOnlyAVisibleMoveForgetsTheHiddenPlacement) {
  EXPECT_EQ(set_overlay_position_here(*app_, 1, 2).error(), "Overlay window not found");
  EXPECT_EQ(set_overlay_size_here(*app_, 1, 2).error(), "Overlay window not found");
  EXPECT_EQ(position_overlay_preset_here(*app_, "center", 0).error(), "Overlay window not found");
  auto none = get_overlay_position_here(*app_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  make_overlay(false);
  overlay_restore::record_hide(kEarlier, false);
  ASSERT_TRUE(set_overlay_position_here(*app_, 300, 400));
  EXPECT_EQ(overlay_restore::snapshot().hidden_placement, kEarlier);
  ASSERT_TRUE(host_.show("overlay"));
  // Far off every display: moved as asked, nothing breaks.
  ASSERT_TRUE(set_overlay_position_here(*app_, -50000, 90000));
  EXPECT_EQ(host_.window("overlay")->spec.position, (platform::shell::Position{-50000, 90000}));
  EXPECT_FALSE(overlay_restore::snapshot().hidden_placement);

  overlay_restore::record_hide(kEarlier, false);
  ASSERT_TRUE(set_overlay_size_here(*app_, 640, 200));
  EXPECT_EQ(host_.window("overlay")->spec.size, (platform::shell::Size{640, 200}));
  EXPECT_EQ(overlay_restore::snapshot().hidden_placement, kEarlier);
  EXPECT_FALSE(set_overlay_size_here(*app_, 0, 200));
  host_.fail_next(Op::SetSize, "resize refused");
  EXPECT_EQ(set_overlay_size_here(*app_, 640, 200).error(), "resize refused");
  host_.fail_next(Op::QuerySize, "size unknown");
  EXPECT_EQ(get_overlay_position_here(*app_).error(), "size unknown");
}

// The application handle with a display list that cannot be read.
class BlindHandle : public AppHandle {
 public:
  explicit BlindHandle(AppHandle& inner) : inner_(inner) {}
  std::expected<void, std::string> emit_all(std::string_view n, std::string_view p) override {
    return inner_.emit_all(n, p);
  }
  std::expected<void, std::string> emit_to(std::string_view l, std::string_view n, std::string_view p) override {
    return inner_.emit_to(l, n, p);
  }
  bool has_window(std::string_view l) override { return inner_.has_window(l); }
  std::expected<void, std::string> show_window(std::string_view l) override { return inner_.show_window(l); }
  std::expected<void, std::string> hide_window(std::string_view l) override { return inner_.hide_window(l); }
  std::expected<void, std::string> unminimize_window(std::string_view l) override {
    return inner_.unminimize_window(l);
  }
  std::expected<void, std::string> focus_window(std::string_view l) override { return inner_.focus_window(l); }
  std::expected<bool, std::string> is_visible(std::string_view l) override { return inner_.is_visible(l); }
  std::expected<bool, std::string> is_minimized(std::string_view l) override { return inner_.is_minimized(l); }
  std::expected<void, std::string> set_webview_rendering(std::string_view l, bool on) override {
    return inner_.set_webview_rendering(l, on);
  }
  void spawn_after(std::chrono::milliseconds d, std::function<void()> job) override {
    inner_.spawn_after(d, std::move(job));
  }
  std::expected<PhysicalPoint, std::string> outer_position(std::string_view l) override {
    return inner_.outer_position(l);
  }
  std::expected<PhysicalSize, std::string> outer_size(std::string_view l) override { return inner_.outer_size(l); }
  std::expected<std::vector<MonitorArea>, std::string> monitors() override {
    return std::unexpected(std::string("no displays"));
  }

 private:
  AppHandle& inner_;
};

TEST_F(Overlay, AHiddenOverlayReportsItsPlacementFittedOntoADisplayThatStillExists) {
  make_overlay(false);
  // The right display has an odd height, so its centre lies between two rows.
  const std::vector<Monitor> both{Monitor{"left", {0, 0}, {1920, 1080}, 1.0, true},
                                  Monitor{"right", {1920, 0}, {1280, 1025}, 1.0}};
  struct Case {
    const char* name;
    HiddenPlacement placement;
    platform::shell::Position window_at;  // where the hidden window stands now
    platform::shell::Size window_size;
    PhysicalPoint reported;
  };
  const Case cases[] = {
      // Centre (300, 1050) on the left display, below its middle: the bottom edge stays, clamped to 780.
      {"same size, lower half", {100, 900, PhysicalSize{400, 300}}, {100, 50}, {400, 300}, {100, 780}},
      // Smaller now: centred across (x + 100), bottom edge kept (y + 200), clamped to 980.
      {"smaller, lower half", {100, 900, PhysicalSize{400, 300}}, {100, 50}, {200, 100}, {200, 980}},
      // No recorded size: the window's own size, so only the clamping acts.
      {"no recorded size", {100, 900, std::nullopt}, {100, 50}, {200, 100}, {100, 900}},
      {"upper half keeps the top edge", {100, 50, PhysicalSize{800, 240}}, {100, 50}, {400, 100}, {300, 50}},
      {"wider than the display", {500, 10, std::nullopt}, {0, 0}, {2000, 100}, {0, 10}},
      {"taller than the display", {500, 10, std::nullopt}, {0, 0}, {100, 1200}, {500, 0}},
      // 2 * 100 + 824 = 1024 lies above 1025: a half-pixel centre still counts as the upper half.
      {"centre just above an odd middle", {2000, 100, PhysicalSize{100, 824}}, {0, 0}, {100, 100}, {2000, 100}},
      {"kept inside the right display", {3100, 10, PhysicalSize{100, 100}}, {0, 0}, {100, 100}, {3100, 10}},
      // Wider now: 3150 + (20 - 100) / 2 = 3110, pushed back to the right display's last 100 columns.
      {"pushed back onto the right display", {3150, 10, PhysicalSize{20, 100}}, {0, 0}, {100, 100}, {3100, 10}},
      // The recorded box lies on no display: the display the window stands on now holds it.
      {"box off screen, window on the right display", {5000, 300, PhysicalSize{400, 100}}, {2000, 50}, {400, 100},
       {2800, 300}},
      {"box off screen, window on the left display", {5000, 300, PhysicalSize{400, 100}}, {100, 50}, {400, 100},
       {1520, 300}},
      // The window's centre is off screen too, but most of it lies on the right display.
      {"window half off the right display", {5000, 300, PhysicalSize{400, 200}}, {3100, 900}, {400, 200},
       {2800, 300}},
      // Neither the box nor the window on a display: unbounded, (300 - 301) / 2 truncates to 0.
      {"nothing on a display", {5000, 5000, PhysicalSize{300, 100}}, {9000, 9000}, {301, 100}, {5000, 5000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.set_monitors(both);
    ASSERT_TRUE(host_.set_position("overlay", c.window_at));
    ASSERT_TRUE(host_.set_size("overlay", c.window_size));
    overlay_restore::record_hide(c.placement, true);
    auto geometry = get_overlay_position_here(*app_);
    ASSERT_TRUE(geometry);
    ASSERT_TRUE(*geometry);
    EXPECT_EQ((PhysicalPoint{(*geometry)->x, (*geometry)->y}), c.reported);
    EXPECT_EQ((*geometry)->width, static_cast<std::uint32_t>(c.window_size.width));
    EXPECT_EQ((*geometry)->height, static_cast<std::uint32_t>(c.window_size.height));
  }
  // The display list unreadable: unbounded, centred across on the recorded box.
  BlindHandle blind(*app_);
  ASSERT_TRUE(host_.set_position("overlay", {100, 50}));
  ASSERT_TRUE(host_.set_size("overlay", {200, 100}));
  overlay_restore::record_hide(HiddenPlacement{100, 900, PhysicalSize{400, 300}}, true);
  EXPECT_EQ(fullscreen_restore::hidden_position(blind, "overlay"), (PhysicalPoint{200, 900}));
  // Nothing to report: the window's size unreadable, or the placement dropped by an explicit placement.
  host_.fail_next(Op::QuerySize, "size unknown");
  EXPECT_EQ(fullscreen_restore::hidden_position(*app_, "overlay"), std::nullopt);
  fullscreen_restore::placed();
  EXPECT_EQ(fullscreen_restore::hidden_position(*app_, "overlay"), std::nullopt);
  // Visible again: its own position.
  ASSERT_TRUE(host_.set_position("overlay", {100, 50}));
  ASSERT_TRUE(host_.set_size("overlay", {400, 100}));
  overlay_restore::record_hide(kEarlier, true);
  ASSERT_TRUE(host_.show("overlay"));
  EXPECT_EQ(**get_overlay_position_here(*app_), (OverlayGeometry{100, 50, 400, 100}));
}

TEST_F(Overlay, ClickThroughFollowsTheLockAndOnlyLogsItsProblems) {
  testing::CapturedLog log(log::Level::info);
  apply_click_through(*app_, true);
  EXPECT_TRUE(log.contains("[OVERLAY] click-through true: no overlay window"));

  make_overlay(true);
  apply_click_through(*app_, true);
  EXPECT_TRUE(host_.window("overlay")->click_through);
  EXPECT_TRUE(log.contains("[OVERLAY] click-through: true"));
  apply_click_through(*app_, false);
  EXPECT_FALSE(host_.window("overlay")->click_through);
  EXPECT_TRUE(log.contains("[OVERLAY] click-through: false"));
  host_.fail_next(Op::SetIgnoreCursorEvents, "input shape refused");
  apply_click_through(*app_, true);
  EXPECT_FALSE(host_.window("overlay")->click_through);
  EXPECT_TRUE(log.contains("[OVERLAY] click-through true not applied: input shape refused"));
}

}  // namespace
}  // namespace kavrel::client::overlay
