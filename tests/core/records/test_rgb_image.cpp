// The owned RGB picture and the view the readers take of it.

#include "core/records/rgb_image.h"

#include <gtest/gtest.h>

namespace kavrel::records {
namespace {

TEST(RgbImage, ItsViewReadsEachPixelAsPackedRgb) {
  // 3 x 2: row 0 red, green, blue; row 1 black, white, grey.
  const RgbImage image{3, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0x12, 0x34, 0x56}};
  const RgbView view = image.view();
  EXPECT_EQ(view.width, 3U);
  EXPECT_EQ(view.height, 2U);
  EXPECT_EQ(view.pixels, image.pixels.data());
  struct Case {
    std::size_t x, y;
    std::uint32_t rgb;
  } cases[] = {{0, 0, 0xFF0000}, {1, 0, 0x00FF00}, {2, 0, 0x0000FF},
               {0, 1, 0x000000}, {1, 1, 0xFFFFFF}, {2, 1, 0x123456}};
  for (const auto& c : cases) EXPECT_EQ(view.packed(c.x, c.y), c.rgb) << c.x << "," << c.y;
}

}  // namespace
}  // namespace kavrel::records
