// The shared screen geometry: the all-displays entry, masking and full coverage.
#include "client/screen_capture/geometry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::client::screen_capture::geometry {
namespace {

OcrMonitor monitor(std::size_t index, std::string name, ScreenRect bounds, double scale = 1.0) {
  return OcrMonitor{index, std::move(name), bounds, scale};
}

TEST(AllDisplays, SpansTheDisplaysAndFingerprintsTheLayout) {
  std::vector<OcrMonitor> one{monitor(0, "DP-1", {0, 0, 1920, 1080})};
  append_all_displays(one);
  EXPECT_EQ(one.size(), 1u);

  std::vector<OcrMonitor> two{monitor(0, "DP-1", {0, 0, 1920, 1080}, 1.0),
                              monitor(1, "HDMI-1", {1920, 0, 1920, 1080}, 2.0)};
  append_all_displays(two);
  ASSERT_EQ(two.size(), 3u);
  const OcrMonitor& all = two[2];
  EXPECT_EQ(all.index, 2u);
  EXPECT_EQ(all.bounds, (ScreenRect{0, 0, 3840, 1080}));
  EXPECT_EQ(all.scale_factor, 1.0);
  EXPECT_EQ(all.name,
            "__kavrel_all_displays__DP-1:ScreenRect { x: 0, y: 0, width: 1920, height: 1080 }:1|"
            "HDMI-1:ScreenRect { x: 1920, y: 0, width: 1920, height: 1080 }:2");
  EXPECT_TRUE(is_all_displays(all));
  EXPECT_FALSE(is_all_displays(two[0]));

  // A display moved or rescaled gives another name.
  std::vector<OcrMonitor> rescaled{monitor(0, "DP-1", {0, 0, 1920, 1080}, 1.5),
                                   monitor(1, "HDMI-1", {1920, 0, 1920, 1080}, 2.0)};
  append_all_displays(rescaled);
  ASSERT_EQ(rescaled.size(), 3u);
  EXPECT_NE(rescaled[2].name, all.name);
  EXPECT_NE(rescaled[2].name.find(":1.5|"), std::string::npos);
}

TEST(AllDisplays, UnionBeyondTheSizeRuleGivesNoEntry) {
  const struct {
    const char* what;
    ScreenRect second;
    bool added;
  } cases[] = {
      {"wider than 16384", {16000, 0, 1920, 1080}, false},
      {"more than 32 megapixels", {6000, 4000, 4000, 4000}, false},
      {"a display left of the origin", {-1920, 0, 1920, 1080}, true},
      {"exactly 16384 wide", {14464, 0, 1920, 1080}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<OcrMonitor> list{monitor(0, "A", {0, 0, 1920, 1080}), monitor(1, "B", c.second)};
    append_all_displays(list);
    EXPECT_EQ(list.size(), c.added ? 3u : 2u);
  }
}

TEST(Mask, BlacksOutOnlyInsideTheFrameAndKeepsAlpha) {
  // A 4 x 3 BGRA frame at (10, 20), every byte 9; the exclusion reaches from
  // outside the frame over its two right columns and top two rows.
  const ScreenRect frame{10, 20, 4, 3};
  const std::size_t stride = 4 * 4;
  std::vector<std::uint8_t> px(stride * 3, 9);
  const std::vector<ScreenRect> exclusions{{12, 0, 100, 22}, {500, 500, 10, 10}};
  mask(px, stride, 4, frame, exclusions);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      const bool inside = r < 2 && c >= 2;
      const std::uint8_t* p = px.data() + r * stride + c * 4;
      SCOPED_TRACE(testing::Message() << "row " << r << " column " << c);
      EXPECT_EQ(p[0], inside ? 0 : 9);
      EXPECT_EQ(p[1], inside ? 0 : 9);
      EXPECT_EQ(p[2], inside ? 0 : 9);
      EXPECT_EQ(p[3], 9);  // alpha kept
    }
  }

  // RGB rows with padding: the stride, not the width, steps the rows.
  std::vector<std::uint8_t> rgb(2 * 8, 5);
  mask(rgb, 8, 3, {0, 0, 2, 2}, std::vector<ScreenRect>{{1, 1, 5, 5}});
  EXPECT_EQ(std::vector<std::uint8_t>(rgb.begin(), rgb.end()),
            (std::vector<std::uint8_t>{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 0, 0, 0, 5, 5}));
}

TEST(FullyCovered, BandsAndColumnsMustBothClose) {
  const ScreenRect area{0, 0, 200, 100};
  const struct {
    const char* what;
    std::vector<ScreenRect> rects;
    bool covered;
  } cases[] = {
      {"nothing", {}, false},
      {"one rectangle larger than the area", {{-5, -5, 300, 300}}, true},
      {"edge to edge at x = 100", {{0, 0, 100, 100}, {100, 0, 100, 100}}, true},
      {"a one-pixel gap", {{0, 0, 100, 100}, {101, 0, 99, 100}}, false},
      {"L-shape, missing corner", {{0, 0, 200, 50}, {0, 50, 100, 50}}, false},
      {"L-shape plus the corner", {{0, 0, 200, 50}, {0, 50, 100, 50}, {100, 50, 100, 50}}, true},
      {"stacked rows overlapping", {{0, 0, 200, 60}, {0, 40, 200, 60}}, true},
      {"a one-row gap", {{0, 0, 200, 49}, {0, 50, 200, 50}}, false},
      {"only outside the area", {{300, 300, 10, 10}}, false},
      {"rectangles out of order", {{150, 0, 50, 100}, {0, 0, 80, 100}, {70, 0, 90, 100}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fully_covered(area, c.rects), c.covered);
  }
  // An area with no pixels is not "covered".
  EXPECT_FALSE(fully_covered({0, 0, 0, 10}, std::vector<ScreenRect>{{0, 0, 100, 100}}));
}

TEST(Intersect, EdgesInSixtyFourBits) {
  // Right edges beyond INT32_MAX do not wrap.
  const ScreenRect far{2147483000, 0, 4000000000u, 10};
  const auto cut = intersect(far, {2147483600, 0, 100, 10});
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, (ScreenRect{2147483600, 0, 100, 10}));
  EXPECT_FALSE(intersect({0, 0, 10, 10}, {10, 0, 10, 10}));  // touching is not overlapping
}

}  // namespace
}  // namespace kavrel::client::screen_capture::geometry
