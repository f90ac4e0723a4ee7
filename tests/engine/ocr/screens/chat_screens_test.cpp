// The rendered chat set and the character error rate the OCR comparison rests on.
#include <gtest/gtest.h>

#include <set>

#include "tests/support/chat_screens/cer.h"
#include "tests/support/chat_screens/chat_screens.h"
#include "tests/support/common/temp_dir.h"

namespace {

namespace cs = kavrel::testing::chat_screens;

TEST(CharErrorRate, CountsCharacterEditsOverTheDrawnText) {
  struct Case {
    const char* expected;
    const char* got;
    std::size_t edits;
    std::size_t chars;
  };
  const Case cases[] = {
      {"hello", "hello", 0, 5},
      {"hello", "hallo", 1, 5},          // substitution
      {"hello", "helo", 1, 5},           // deletion
      {"hello", "helloo", 1, 5},         // insertion
      {"hello", "", 5, 5},               // nothing read
      {"", "noise", 5, 0},               // text where none was drawn
      {"a  b\t c ", " a b c", 0, 5},     // white space runs are one space, ends trimmed
      {"今晚一起", "今晩一起", 1, 4},    // one edit per character, not per byte
      {"안녕하세요", "안녕하세오", 1, 5},
      {"a\nb", "a b", 1, 3},             // a line break is a character
      {"小明: 好的, 我", "小明：好的，我", 2, 9},  // full-width forms are their ASCII twins
  };
  for (const auto& c : cases) {
    auto e = cs::char_errors(c.expected, c.got);
    EXPECT_EQ(e.edits, c.edits) << c.expected << " / " << c.got;
    EXPECT_EQ(e.chars, c.chars) << c.expected << " / " << c.got;
  }
  EXPECT_DOUBLE_EQ(cs::char_errors("", "").rate(), 0.0);
  EXPECT_DOUBLE_EQ(cs::char_errors("", "x").rate(), 1.0);
  EXPECT_DOUBLE_EQ(cs::line_errors({"ab", "cd"}, {"ab"}).rate(), 3.0 / 5.0);
}

TEST(ChatScreens, EveryLayoutIsDrawnWithItsRowsAndMessages) {
  auto dir = kavrel::testing::TempDir::create("kavrel-chat-screens-");
  ASSERT_TRUE(dir);
  const auto set = cs::chat_set();
  auto drawn = cs::render_all(set, dir->path());
  ASSERT_TRUE(drawn) << drawn.error();
  ASSERT_EQ(drawn->size(), set.size());

  std::set<std::string> layouts, names;
  for (const auto& r : *drawn) {
    layouts.insert(r.screen.layout);
    EXPECT_TRUE(names.insert(r.screen.name).second) << r.screen.name;
    EXPECT_FALSE(r.screen.rows.empty()) << r.screen.name;
    auto rgb = r.rgb();
    ASSERT_EQ(rgb.size(), static_cast<std::size_t>(r.width) * r.height * 3) << r.screen.name;
    // Text was drawn: the picture is not one flat colour.
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i + 2 < rgb.size() && colours.size() < 16; i += 3)
      colours.insert(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
    EXPECT_GE(colours.size(), 16u) << r.screen.name;
  }
  for (const char* layout : {"timestamps", "bracketed", "channels", "wrapped", "typing", "light", "translucent",
                             "coloured-names", "cjk", "hangul"})
    EXPECT_TRUE(layouts.contains(layout)) << layout;
}

}  // namespace
