// ScreenRect's JSON form.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/records/screen_rect.h"

namespace json = kavrel::json;
using kavrel::records::ScreenRect;

// Object keys may come in any order, while the array form is positional: x, y, width, height. The
// offsets are signed; the sizes reach 4294967295.
TEST(ScreenRectJson, ReadsObjectAndArrayForms) {
  struct Case {
    const char* text;
    ScreenRect rect;
  };
  const Case cases[] = {
      {R"({"x": 1, "y": 2, "width": 3, "height": 4, "note": "z"})", {1, 2, 3, 4}},  // "note" skipped
      {R"({"height": 4, "width": 3, "y": 2, "x": 1})", {1, 2, 3, 4}},
      {"[10, 20, 300, 200]", {10, 20, 300, 200}},
      {"[-10, -20, 4294967295, 0]", {-10, -20, 4294967295u, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto from_text = json::from_text<ScreenRect>(c.text);
    ASSERT_TRUE(from_text) << from_text.error().text();
    EXPECT_EQ(*from_text, c.rect);
    // Parsing into a Value first takes a second reading path, which must agree with the direct
    // one.
    EXPECT_EQ(*json::from_value<ScreenRect>(json::Value::parse(c.text)), c.rect);
  }
}

// Range errors depend on the field: 2147483648 is one past the largest i32, so it fails for x
// although a width could hold it.
TEST(ScreenRectJson, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected struct ScreenRect"},
      {R"({"x": 1, "y": 2, "width": -3, "height": 4})", "invalid value: integer `-3`, expected u32"},
      {R"({"x": 2147483648, "y": 2, "width": 3, "height": 4})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"x": 1, "y": 2, "width": 3})", "missing field `height`"},
      {"[1, 2, 3]", "invalid length 3, expected struct ScreenRect with 4 elements"},
      {"[1, 2, 3, 4, 5]", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // `message` leaves out the position that `text()` adds, so one expected string serves both
    // readers.
    EXPECT_EQ(json::from_text<ScreenRect>(c.text).error().message, c.message);
    EXPECT_EQ(json::from_value<ScreenRect>(json::Value::parse(c.text)).error().message, c.message);
  }
}

TEST(ScreenRectJson, RepeatedKeyFailsInTextButNotInAValue) {
  constexpr const char* text = R"({"x": 1, "x": 2, "y": 0, "width": 1, "height": 1})";
  // Column 10, counted from 1, is the opening quote of the second "x" key.
  EXPECT_EQ(json::from_text<ScreenRect>(text).error().text(), "duplicate field `x` at line 1 column 10");
  // A parsed Value holds one entry per key and the last one wins, so the repeat can no longer be
  // seen here.
  EXPECT_EQ(json::from_value<ScreenRect>(json::Value::parse(text))->x, 2);
}

TEST(ScreenRectJson, Writes) {
  const ScreenRect r{-1, 2, 3, 4};
  EXPECT_EQ(*json::to_text(r), R"({"x":-1,"y":2,"width":3,"height":4})");
  // Direct text keeps the order x, y, width, height, but a Value sorts its keys, so height comes
  // first.
  EXPECT_EQ(json::to_value(r).dump(), R"({"height":4,"width":3,"x":-1,"y":2})");
  EXPECT_EQ(json::debug_string(r), "ScreenRect { x: -1, y: 2, width: 3, height: 4 }");
}

// Each side must be 8 to 16384 and the area at most 33,554,432 pixels, which is 8192 x 4096. One
// more column, 8193 x 4096, is refused for its area alone.
TEST(ScreenRect, ValidateSizeLimits) {
  const std::string refused = "OCR capture area must be at least 8x8 and at most 32 megapixels";
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    bool ok;
  };
  const Case cases[] = {
      {8, 8, true},
      {16384, 2048, true},
      {8192, 4096, true},   // exactly 32 megapixels
      {2048, 16384, true},
      {7, 100, false},
      {100, 7, false},
      {100, 16385, false},
      {16385, 100, false},
      {6000, 6000, false},    // 36,000,000 pixels
      {16384, 16384, false},  // both sides allowed, the area is not
      {8193, 4096, false},
      {0, 0, false},
      {4294967295u, 4294967295u, false},  // the area would overflow 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // The position must not affect the answer, so each size is tried at the origin and at the ends
    // of the 32-bit range. The minimum is written as a subtraction because 2147483648 does not fit
    // in an int.
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{-2147483647 - 1, 2147483647}}) {
      const auto result = ScreenRect{x, y, c.width, c.height}.validate();
      EXPECT_EQ(result, c.ok ? std::nullopt : std::optional(refused));
    }
  }
}

// A rectangle inside its bounds grows by 12 on the left and right and by 4 above and below, then
// is clipped. {5, 2, 50, 20} would span -7 to 67 and -2 to 26, so clipping at 0 leaves {0, 0, 67,
// 26}.
TEST(ScreenRect, PaddedWithin) {
  const ScreenRect screen{0, 0, 1920, 1080};
  struct Case {
    ScreenRect rect;
    ScreenRect bounds;
    ScreenRect expected;
  };
  const Case cases[] = {
      {{100, 100, 50, 20}, screen, {88, 96, 74, 28}},
      {{5, 2, 50, 20}, screen, {0, 0, 67, 26}},             // cut at the top-left
      {{1900, 1070, 20, 10}, screen, {1888, 1066, 32, 14}},  // cut at the bottom-right
      {{0, 0, 1920, 1080}, screen, {0, 0, 1920, 1080}},      // no room to grow
      {{-10, 0, 50, 20}, screen, {-10, 0, 50, 20}},          // sticks out: unchanged
      {{1900, 0, 50, 20}, screen, {1900, 0, 50, 20}},
      {{0, 1070, 20, 20}, screen, {0, 1070, 20, 20}},
      {{10, 10, 0, 0}, {10, 10, 0, 0}, {10, 10, 0, 0}},      // empty padded area: unchanged
      {{-1900, -500, 100, 40}, {-1920, -1080, 1920, 1080}, {-1912, -504, 124, 48}},
      // Edges near the ends of the 32-bit range must not wrap around.
      {{2147483647 - 30, 0, 20, 10}, {2147483647 - 40, 0, 4294967295u, 100}, {2147483647 - 40, 0, 42, 14}},
      {{-2147483647 - 1, -2147483647 - 1, 10, 10},
       {-2147483647 - 1, -2147483647 - 1, 4294967295u, 4294967295u},
       {-2147483647 - 1, -2147483647 - 1, 22, 14}},
      {{2147483647, 0, 4294967295u, 10}, screen, {2147483647, 0, 4294967295u, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::debug_string(c.rect) + " within " + json::debug_string(c.bounds));
    // In the first case near the 32-bit limit, the padded right edge is 2147483649, which no i32
    // can hold. Measured from the clipped left edge 2147483607, the width is still 42.
    EXPECT_EQ(c.rect.padded_within(c.bounds), c.expected);
  }
}
