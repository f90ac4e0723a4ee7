#include "core/text/utf8.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kavrel::text
