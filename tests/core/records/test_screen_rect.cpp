// ScreenRect's JSON form.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/records/screen_rect.h"

namespace json = kavrel::json;
using kavrel::records::ScreenRect;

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
    EXPECT_EQ(*json::from_value<ScreenRect>(json::Value::parse(c.text)), c.rect);
  }
}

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
    EXPECT_EQ(json::from_text<ScreenRect>(c.text).error().message, c.message);
    EXPECT_EQ(json::from_value<ScreenRect>(json::Value::parse(c.text)).error().message, c.message);
  }
}

TEST(ScreenRectJson, RepeatedKeyFailsInTextButNotInAValue) {
  constexpr const char* text = R"({"x": 1, "x": 2, "y": 0, "width": 1, "height": 1})";
  EXPECT_EQ(json::from_text<ScreenRect>(text).error().text(), "duplicate field `x` at line 1 column 10");
  EXPECT_EQ(json::from_value<ScreenRect>(json::Value::parse(text))->x, 2);
}

TEST(ScreenRectJson, Writes) {
  const ScreenRect r{-1, 2, 3, 4};
  EXPECT_EQ(*json::to_text(r), R"({"x":-1,"y":2,"width":3,"height":4})");
  EXPECT_EQ(json::to_value(r).dump(), R"({"height":4,"width":3,"x":-1,"y":2})");
  EXPECT_EQ(json::debug_string(r), "ScreenRect { x: -1, y: 2, width: 3, height: 4 }");
}
