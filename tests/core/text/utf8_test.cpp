#include "core/text/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kavrel::text {
namespace {

struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string lossy;
};

TEST(Utf8, ValidityAndRepairAgree) {
  const std::string r = "\xEF\xBF\xBD";
  const Utf8Case cases[] = {
      {"", true, ""},
      {"abc", true, "abc"},
      {"h\xC3\xA9llo \xE6\x97\xA5 \xF0\x9F\x98\x80", true, "h\xC3\xA9llo \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"\xFF", false, r},
      {"a\xC3", false, "a" + r},                 // cut at the end
      {"\xC0\xAF", false, r + r},                // overlong
      {"\xE0\x80\xAF", false, r + r + r},        // overlong, three bytes
      {"\xED\xA0\x80", false, r + r + r},        // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"x\x80y", false, "x" + r + "y"},          // stray continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes)));
  }
}

TEST(Utf8, DecodesOneCodePointAtAnOffset) {
  struct Case {
    std::string bytes;
    std::size_t at;
    std::optional<Utf8Char> want;
  } cases[] = {
      {"a", 0, Utf8Char{U'a', 1}},
      {std::string("\0", 1), 0, Utf8Char{0, 1}},
      {"x\xC3\xA9", 1, Utf8Char{0xE9, 2}},
      {"\xE6\x97\xA5", 0, Utf8Char{0x65E5, 3}},
      {"\xF0\x9F\x98\x80", 0, Utf8Char{0x1F600, 4}},
      {"\xF4\x8F\xBF\xBF", 0, Utf8Char{0x10FFFF, 4}},
      {"\xEF\xBF\xBD", 0, Utf8Char{0xFFFD, 3}},
      {"\xC3", 0, std::nullopt},              // cut at the end
      {"\xC0\xAF", 0, std::nullopt},          // overlong
      {"\xED\xA0\x80", 0, std::nullopt},      // surrogate
      {"\xF4\x90\x80\x80", 0, std::nullopt},  // above U+10FFFF
      {"\xC3\xA9", 1, std::nullopt},          // a continuation byte on its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto got = decode_utf8_at(c.bytes, c.at);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->code_point, c.want->code_point);
    EXPECT_EQ(got->length, c.want->length);
  }
}

}  // namespace
}  // namespace kavrel::text
