// Characters of a hotword phrase.

#include "engine/hotword/hotword_text.h"

#include <gtest/gtest.h>

namespace kavrel::hotword {
namespace {

TEST(HotwordText, CharsWithoutWhiteSpace) {
  EXPECT_EQ(chars("a b\u3000漢\t字\n"), (std::vector<std::string>{"a", "b", "漢", "字"}));
  EXPECT_EQ(chars(" \u00A0 "), std::vector<std::string>{});
  // A byte that is not valid UTF-8 comes out as an element of its own, so damaged input loses
  // nothing.
  EXPECT_EQ(chars("é\xff"), (std::vector<std::string>{"é", "\xff"}));
}

}  // namespace
}  // namespace kavrel::hotword
