// The displays of the automatic screen OCR: the host's list numbered by
// position with the all-displays entry, the display and area a configuration
// resolves to (host-described or listed), the display a game window stands
// on, the previews the engine cannot make, and the record of a failed start.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/ocr/auto/config.h"
#include "engine/ocr/auto/display.h"
#include "engine/ocr/state/auto_ocr_state.h"
#include "tests/engine/ocr/auto_recording_host.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::auto_ocr {
namespace {

using ops::AutoOcrConfig;
using ops::HostDisplay;
using ops::OcrMonitor;
using records::ScreenRect;
using testing::EventRecorder;
using testing::RecordingOcrHost;

const ScreenRect kLeft{0, 0, 1920, 1080};
const ScreenRect kRight{1920, 0, 1280, 1024};

AutoOcrConfig listed_config(std::size_t index) {
  AutoOcrConfig c;
  c.monitor_index = index;
  c.interval_ms = 1000;
  c.target_language = "de";
  return c;
}

AutoOcrConfig described_config(bool all_displays = false) {
  AutoOcrConfig c = listed_config(0);
  c.display = HostDisplay{0, 2, all_displays, kLeft, std::nullopt, std::nullopt, 1.0};
  c.region = ScreenRect{100, 200, 640, 90};
  return c;
}

TEST(AutoOcrRunDisplays, TheHostsDisplaysAreNumberedByPositionThenAllDisplays) {
  RecordingOcrHost host;
  EXPECT_TRUE(display::list_monitors(host).empty());

  host.displays = {{5, "A", kLeft, 2.0}};
  const auto single = display::list_monitors(host);
  ASSERT_EQ(single.size(), 1u) << "one display has no all-displays entry";
  EXPECT_EQ(single[0], (OcrMonitor{0, "A", kLeft, 2.0}));

  host.displays = {{5, "A", kLeft, 2.0}, {9, "B", kRight, 1.0}};
  const auto listed = display::list_monitors(host);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], (OcrMonitor{0, "A", kLeft, 2.0}));
  EXPECT_EQ(listed[1], (OcrMonitor{1, "B", kRight, 1.0}));
  EXPECT_EQ(listed[2].index, 2u);
  EXPECT_TRUE(listed[2].name.starts_with(kAllDisplays));
  EXPECT_EQ(listed[2].bounds, (ScreenRect{0, 0, 3200, 1080}));
}

TEST(AutoOcrRunDisplays, AHostDescribedDisplayResolvesWithoutAskingTheHost) {
  RecordingOcrHost host;
  const auto one = display::resolve_for_run(true, host, described_config());
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, (display::ResolvedDisplay{"host-display-0", kLeft, ScreenRect{100, 200, 640, 90}}));

  AutoOcrConfig whole = described_config(true);
  whole.region.reset();
  const auto all = display::resolve_for_run(true, host, whole);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, (display::ResolvedDisplay{"__kavrel_all_displays__host", kLeft, kLeft}));
  EXPECT_TRUE(host.calls().empty());

  // The checks' own texts, in their order: the display described, the rest, the area.
  AutoOcrConfig undescribed = described_config();
  undescribed.display.reset();
  AutoOcrConfig slow = described_config();
  slow.interval_ms = 20000;
  slow.display->count = 0;
  AutoOcrConfig fast = described_config();
  fast.interval_ms = 20;
  AutoOcrConfig outside = described_config();
  outside.region = ScreenRect{1900, 0, 100, 100};
  const std::pair<AutoOcrConfig, std::string> refused[] = {
      {undescribed, "config.display is required when the host captures the frames (frame_source: host)"},
      {slow, "config.display.count must be at least 1"},
      {fast, "OCR sampling interval must be 100\u201310000ms"},
      {outside, "OCR selection is outside the selected display; select it again"},
  };
  for (const auto& [config, message] : refused) {
    SCOPED_TRACE(message);
    const auto r = display::resolve_for_run(true, host, config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
  }
}

TEST(AutoOcrRunDisplays, AListedDisplayIsTheEntryAtTheConfiguredPosition) {
  RecordingOcrHost host;
  host.displays = {{5, "A", kLeft, 2.0}, {9, "B", kRight, 1.0}};
  const auto right = display::resolve_for_run(false, host, listed_config(1));
  ASSERT_TRUE(right) << right.error();
  EXPECT_EQ(*right, (display::ResolvedDisplay{"B", kRight, kRight}));

  const auto all = display::resolve_for_run(false, host, listed_config(2));
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(all->key.starts_with(kAllDisplays));
  EXPECT_EQ(all->bounds, (ScreenRect{0, 0, 3200, 1080}));

  // One past the last entry, all-displays entry included.
  const auto gone = display::resolve_for_run(false, host, listed_config(3));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "OCR display is no longer available; select it again");
  // The rest of the configuration is checked before the position.
  AutoOcrConfig bad = listed_config(3);
  bad.target_language = " ";
  EXPECT_EQ(display::resolve_for_run(false, host, bad).error(), "Invalid OCR target language");
  // An area on the display, not beside it.
  AutoOcrConfig beside = listed_config(1);
  beside.region = ScreenRect{0, 0, 100, 100};
  EXPECT_EQ(display::resolve_for_run(false, host, beside).error(),
            "OCR selection is outside the selected display; select it again");
}

TEST(AutoOcrRunDisplays, AWindowStandsOnTheDisplayItCoversMost) {
  const std::vector<OcrMonitor> displays = {{7, "A", kLeft, 1.0}, {3, "B", ScreenRect{1920, 0, 1920, 1080}, 1.0}};
  struct Case {
    const char* what;
    ScreenRect window;
    std::optional<std::size_t> index;  // by position
  };
  const Case cases[] = {
      {"inside the left", {100, 100, 800, 600}, 0},
      {"mostly on the right", {1800, 0, 1000, 500}, 1},
      {"mostly on the left", {1000, 0, 1000, 500}, 0},
      {"half and half: the later display", {960, 0, 1920, 1080}, 1},
      {"on no display", {5000, 0, 800, 600}, std::nullopt},
      {"touching an edge only", {3840, 0, 100, 100}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto chosen = display::window_display(displays, c.window);
    ASSERT_EQ(chosen.has_value(), c.index.has_value());
    if (!c.index) continue;
    EXPECT_EQ(chosen->index, *c.index);
    EXPECT_EQ(chosen->bounds, displays[*c.index].bounds);
  }
  EXPECT_FALSE(display::window_display({}, kLeft));
}

TEST(AutoOcrRunDisplays, TheEngineMakesNoPreviewsAndSaysWhyForEachDisplay) {
  RecordingOcrHost host;
  host.displays = {{5, "A", kLeft, 2.0}, {9, "B", kRight, 1.0}};
  kavrel::testing::CapturedLog log(log::Level::warn);
  EXPECT_TRUE(preview::screen_previews_task(display::list_monitors(host)).empty());
  const auto lines = log.snapshot();
  std::vector<std::string> previews;
  for (const auto& line : lines)
    if (line.find("Screen preview unavailable") != std::string::npos) previews.push_back(line);
  ASSERT_EQ(previews.size(), 2u) << "none for the all-displays entry";
  EXPECT_NE(previews[0].find("index=0, error=Automatic screen OCR is currently available on Windows"),
            std::string::npos)
      << previews[0];
  EXPECT_NE(previews[1].find("index=1,"), std::string::npos) << previews[1];
}

TEST(AutoOcrRunDisplays, AFailedStartIsRecordedInTheStatus) {
  AutoOcrState state;
  auto events = std::make_shared<EventRecorder>();
  state.sink().set(events);

  // Nothing runs: phase "error" with the message, then the message recorded again.
  set_status_error(state, "no display");
  const auto idle = events->named("auto-ocr-update");
  ASSERT_EQ(idle.size(), 2u);
  EXPECT_EQ(idle[0].at("phase"), "error");
  EXPECT_EQ(idle[0].at("error"), "no display");
  EXPECT_EQ(idle[0].at("version"), 1);
  EXPECT_EQ(idle[1].at("phase"), "error");
  EXPECT_EQ(idle[1].at("version"), 2);
  EXPECT_EQ(state.snapshot().error, "no display");

  // A run is active: its phase stays, only the error is recorded.
  events->clear();
  (void)state.start_run(listed_config(0));
  const std::uint64_t version = state.snapshot().version;
  set_status_error(state, "the host refused the output");
  const auto running = events->named("auto-ocr-update");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].at("phase"), "preparing");
  EXPECT_EQ(running[0].at("running"), true);
  EXPECT_EQ(running[0].at("error"), "the host refused the output");
  EXPECT_EQ(running[0].at("version"), version + 1);
  state.stop("stopped");
}

}  // namespace
}  // namespace kavrel::auto_ocr
