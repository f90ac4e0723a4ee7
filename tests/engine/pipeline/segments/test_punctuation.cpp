#include "engine/pipeline/segments/punctuation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel::pipeline::segment_tracker {
namespace {

TEST(ClosingPunctuation, MembersAndLookAlikes) {
  struct Case {
    char32_t c;
    bool closing;
  };
  const Case cases[] = {
      {U'.', true},    {U')', true},    {U']', true},    {0x00BB, true},  {0x055B, true},  {0x055E, true},
      {0x1364, true},  {0x2019, true},  {0x22EF, true},  {0x300D, true},  {0x3017, true},  {0xFF3D, true},
      {U'(', false},   {U'"', false},   {U'-', false},   {0x201C, false}, {0x300C, false}, {0x055A, false},
      {0x1365, false}, {0xFF0E, false},  // the fullwidth full stop is left out on purpose
      {U'a', false},   {U' ', false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_closing_punctuation(c.c), c.closing) << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(LeadingPunctuationLen, StopsAtTheFirstOtherCharacter) {
  struct Case {
    std::string text;
    std::size_t len;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"   abc", 0},           // white space alone is not counted
      {". abc", 1},
      {" , ! x", 4},          // white space between marks is passed; the end is after the last mark
      {"!  ", 1},             // trailing white space after the last mark is not included
      {".5", 0},              // a decimal point starts a number
      {"!.5", 1},
      {"\u300D\u3002\u7136", 6},
      {"\u2026) then", 4},
      {"\u3000\uFF01x", 6},   // ideographic space, then a fullwidth mark
      {"\uFF0Ex", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(leading_punctuation_len(c.text), c.len) << c.text;
}

TEST(NextSignificantChar, SkipsWhiteSpaceAndClosingMarks) {
  const std::string text = " a, b\u3002\u300D c\u00A0!";
  std::size_t cursor = 0;
  std::vector<char32_t> seen;
  while (auto c = next_significant_char(text, cursor)) seen.push_back(*c);
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', U'b', U'c'}));
  EXPECT_EQ(cursor, text.size());
  EXPECT_FALSE(next_significant_char(text, cursor));
}

}  // namespace
}  // namespace kavrel::pipeline::segment_tracker
