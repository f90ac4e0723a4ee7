// Quoting texts for messages.

#include "core/text/quoted.h"

#include <gtest/gtest.h>

namespace kavrel::text {
namespace {

TEST(Quoted, EscapesWhatAMessageCannotShowAsIs) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"plain é 漢字 😀", "\"plain é 漢字 😀\""},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {std::string_view("t\tn\nr\r0\0", 8), R"("t\tn\nr\r0\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xC2\x80\xC2\x9F\xC2\xA0", "\"\\u{80}\\u{9f}\xC2\xA0\""},  // C1 controls; NBSP is shown
      {"a\xFF" "b\xE2\x82", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\""},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.in), c.out) << c.in;
    std::string appended = "x=";
    append_quoted(appended, c.in);
    EXPECT_EQ(appended, "x=" + std::string(c.out));
  }
}

}  // namespace
}  // namespace kavrel::text
