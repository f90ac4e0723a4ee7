// The checks of an automatic screen-OCR configuration: each refusal with its
// message, the order between checks, the capture area against its display and
// the entry that stands for all displays.

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/io.h"
#include "engine/ocr/auto/config.h"

namespace kavrel::auto_ocr {
namespace {

using ops::AutoOcrConfig;
using ops::HostDisplay;
using records::ScreenRect;

const std::string kPreferences = "Invalid screen recognition preferences";
const std::string kInterval = "OCR sampling interval must be 100\u201310000ms";
const std::string kTarget = "Invalid OCR target language";
const std::string kChat = "Game chat requires app output";

AutoOcrConfig good_config() {
  AutoOcrConfig c;
  c.interval_ms = 1000;
  c.target_language = "en";
  c.translate = true;
  return c;
}

TEST(AutoOcrConfigCheck, RefusesEachBadValueWithItsMessage) {
  struct Case {
    const char* what;
    std::function<void(AutoOcrConfig&)> change;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"defaults pass", [](AutoOcrConfig&) {}, std::nullopt},
      {"six candidates", [](AutoOcrConfig& c) { c.candidate_languages = {"en", "de", "fr", "es", "it", "pt"}; },
       kPreferences},
      {"one letter", [](AutoOcrConfig& c) { c.candidate_languages = {"e"}; }, kPreferences},
      {"17 letters", [](AutoOcrConfig& c) { c.candidate_languages = {std::string(17, 'a')}; }, kPreferences},
      {"a dot", [](AutoOcrConfig& c) { c.candidate_languages = {"en.us"}; }, kPreferences},
      {"tags that pass", [](AutoOcrConfig& c) { c.candidate_languages = {"zh-Hant", "pt_BR", "yue"}; }, std::nullopt},
      {"confidence 0.99", [](AutoOcrConfig& c) { c.min_confidence = 0.99F; }, std::nullopt},
      {"confidence 0.995", [](AutoOcrConfig& c) { c.min_confidence = 0.995F; }, kPreferences},
      {"confidence 0.5", [](AutoOcrConfig& c) { c.min_confidence = 0.5F; }, std::nullopt},
      {"confidence 0.49", [](AutoOcrConfig& c) { c.min_confidence = 0.49F; }, kPreferences},
      {"confidence NaN", [](AutoOcrConfig& c) { c.min_confidence = std::numeric_limits<float>::quiet_NaN(); },
       kPreferences},
      {"chat in the popup, before the interval",
       [](AutoOcrConfig& c) {
         c.mode = ops::AutoOcrMode::Chat;
         c.interval_ms = 5;
       },
       kChat},
      {"chat in the app", [](AutoOcrConfig& c) { c.mode = ops::AutoOcrMode::Chat, c.output = ops::AutoOcrOutput::App; },
       std::nullopt},
      {"interval 100", [](AutoOcrConfig& c) { c.interval_ms = 100; }, std::nullopt},
      {"interval 10000", [](AutoOcrConfig& c) { c.interval_ms = 10000; }, std::nullopt},
      {"interval 99", [](AutoOcrConfig& c) { c.interval_ms = 99; }, kInterval},
      {"interval 10001", [](AutoOcrConfig& c) { c.interval_ms = 10001; }, kInterval},
      {"target of spaces", [](AutoOcrConfig& c) { c.target_language = "   "; }, kTarget},
      {"target of 33 bytes", [](AutoOcrConfig& c) { c.target_language = std::string(33, 'a'); }, kTarget},
      {"target padded", [](AutoOcrConfig& c) { c.target_language = " en "; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AutoOcrConfig config = good_config();
    c.change(config);
    EXPECT_EQ(check_config(config), c.message);
  }
}

HostDisplay display(std::size_t index, ScreenRect bounds, double scale = 1.0, std::uint32_t count = 1) {
  HostDisplay d;
  d.index = index;
  d.count = count;
  d.bounds = bounds;
  d.scale_factor = scale;
  return d;
}

TEST(AutoOcrConfigCheck, HostFramesNeedAMatchingDisplay) {
  const ScreenRect screen{0, 0, 1920, 1080};
  struct Case {
    const char* what;
    std::optional<HostDisplay> display;
    std::size_t monitor_index;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"no display", std::nullopt, 0,
       "config.display is required when the host captures the frames (frame_source: host)"},
      {"wrong index before a zero count", display(1, screen, 1.0, 0), 0,
       "config.display.index must equal config.monitorIndex"},
      {"zero count", display(0, screen, 1.0, 0), 0, "config.display.count must be at least 1"},
      {"tiny bounds", display(0, ScreenRect{0, 0, 7, 100}), 0,
       "OCR capture area must be at least 8x8 and at most 32 megapixels"},
      {"scale 0.2", display(0, screen, 0.2), 0, "config.display.scale_factor must be between 0.25 and 8"},
      {"scale infinite", display(0, screen, std::numeric_limits<double>::infinity()), 0,
       "config.display.scale_factor must be between 0.25 and 8"},
      {"scale 8", display(2, screen, 8.0, 3), 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AutoOcrConfig config = good_config();
    config.display = c.display;
    config.monitor_index = c.monitor_index;
    const auto checked = check_host_config(config);
    if (c.message) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.message);
    } else {
      ASSERT_TRUE(checked.has_value()) << checked.error();
      EXPECT_EQ(*checked, *c.display);
    }
  }
}

TEST(AutoOcrConfigCheck, CaptureAreaLiesInsideItsDisplay) {
  const ScreenRect screen{1920, 0, 1280, 1024};
  const std::string outside = "OCR selection is outside the selected display; select it again";
  struct Case {
    const char* what;
    std::optional<ScreenRect> region;
    std::expected<ScreenRect, std::string> expected;
  };
  const Case cases[] = {
      {"whole display", std::nullopt, screen},
      {"inside", ScreenRect{2000, 100, 800, 300}, ScreenRect{2000, 100, 800, 300}},
      {"to the very edges", ScreenRect{1920, 0, 1280, 1024}, screen},
      // The size comes first, even for an area outside the display.
      {"7 by 100", ScreenRect{0, 0, 7, 100}, std::unexpected("OCR capture area must be at least 8x8 and at most 32 megapixels")},
      {"one pixel left", ScreenRect{1919, 0, 100, 100}, std::unexpected(outside)},
      {"one pixel past the bottom", ScreenRect{1920, 925, 100, 100}, std::unexpected(outside)},
      {"far beyond 32 bits", ScreenRect{std::numeric_limits<std::int32_t>::max() - 10, 0, 100, 100},
       std::unexpected(outside)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AutoOcrConfig config = good_config();
    config.region = c.region;
    EXPECT_EQ(capture_area(screen, config), c.expected);
  }
}

TEST(AutoOcrDisplays, AllDisplaysEntryNamesEveryDisplaysGeometry) {
  std::vector<ops::OcrMonitor> two = {{0, "A", ScreenRect{0, 0, 1920, 1080}, 2.0},
                                      {1, "B", ScreenRect{1920, 0, 1280, 1024}, 1.0}};
  all_displays_entry(two);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[2].index, 2u);
  EXPECT_EQ(two[2].bounds, (ScreenRect{0, 0, 3200, 1080}));
  EXPECT_EQ(two[2].scale_factor, 1.0);
  EXPECT_EQ(two[2].name,
            "__kavrel_all_displays__A:ScreenRect { x: 0, y: 0, width: 1920, height: 1080 }:2|"
            "B:ScreenRect { x: 1920, y: 0, width: 1280, height: 1024 }:1");

  std::vector<ops::OcrMonitor> fractional = {{0, "L", ScreenRect{-1280, 0, 1280, 800}, 1.5},
                                             {1, "R", ScreenRect{0, 0, 1280, 800}, 1.0}};
  all_displays_entry(fractional);
  ASSERT_EQ(fractional.size(), 3u);
  EXPECT_EQ(fractional[2].bounds, (ScreenRect{-1280, 0, 2560, 800}));
  EXPECT_NE(fractional[2].name.find("L:ScreenRect { x: -1280, y: 0, width: 1280, height: 800 }:1.5|"),
            std::string::npos);

  std::vector<ops::OcrMonitor> one = {{0, "A", ScreenRect{0, 0, 1920, 1080}, 1.0}};
  all_displays_entry(one);
  EXPECT_EQ(one.size(), 1u);

  // Three displays of 16384 pixels side by side: the union is too wide to capture.
  std::vector<ops::OcrMonitor> wide;
  for (int i = 0; i < 3; ++i) wide.push_back({std::size_t(i), "W", ScreenRect{i * 16384, 0, 16384, 100}, 1.0});
  all_displays_entry(wide);
  EXPECT_EQ(wide.size(), 3u);
}

TEST(AutoOcrDisplays, KeysAndReportNames) {
  HostDisplay d = display(3, ScreenRect{0, 0, 800, 600});
  EXPECT_EQ(display_key(d), "host-display-3");
  d.all_displays = true;
  EXPECT_EQ(display_key(d), "__kavrel_all_displays__host");

  AutoOcrConfig config = good_config();
  EXPECT_EQ(report_source("s1", config), (ReportSource{"s1", "screen", "popup"}));
  config.mode = ops::AutoOcrMode::Chat;
  config.output = ops::AutoOcrOutput::App;
  EXPECT_EQ(report_source("s2", config), (ReportSource{"s2", "chat", "app"}));
}

TEST(AutoOcrDisplays, ACaptureBackendNamedWgcIsWrittenBackAsDxgi) {
  auto read = json::from_value<AutoOcrConfig>(nlohmann::json{
      {"monitorIndex", 0}, {"intervalMs", 1000}, {"targetLanguage", "en"}, {"translate", true},
      {"captureBackend", "wgc"}, {"unknown", 1}});
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(json::to_value(*read).at("captureBackend"), "dxgi");
}

}  // namespace
}  // namespace kavrel::auto_ocr
