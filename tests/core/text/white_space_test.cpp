#include "core/text/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel::text {
namespace {

struct TrimCase {
  std::string input;
  std::string trimmed;
};

TEST(WhiteSpace, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const TrimCase cases[] = {
      {"", ""},
      {"   ", ""},
      {"\t\n\v\f\r x \r\n", "x"},
      {" a b ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                              // no-break space, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\x89", "x"},                          // line separator, thin space
      {"\xC2\x85x\xE1\x9A\x80", "x"},                              // next line, ogham space mark
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space is not White_Space
      {" \xFFx ", "\xFFx"},                                        // a malformed byte ends the trim
      {" x\xE3\x80", "x\xE3\x80"},                                 // a cut sequence at the end is kept
      {std::string(" \0 ", 3), std::string("\0", 1)},              // NUL is not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim_white_space(c.input), c.trimmed);
  }
}

TEST(WhiteSpace, BlankMeansEmptyOrWhiteSpaceOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {" \t\r\n", true},
      {"\xE3\x80\x80\xC2\xA0", true},
      {" x ", false},
      {"\xE2\x80\x8B", false},  // zero width space
      {" \xC2", false},         // a cut sequence is not white space
      {"\xED\xA0\x80", false},  // an encoded surrogate is malformed
  };
  for (const auto& [input, blank] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(is_blank(input), blank);
  }
}

TEST(WhiteSpace, CodePointsOfTheProperty) {
  for (char32_t cp : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                      U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(cp)) << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {U'\0', U'x', U'\u200B', U'\u180E', U'\uFEFF', char32_t{0x110000}}) {
    EXPECT_FALSE(is_white_space(cp)) << static_cast<unsigned>(cp);
  }
}

}  // namespace
}  // namespace kavrel::text
