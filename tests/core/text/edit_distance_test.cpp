#include "core/text/edit_distance.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kavrel::text {
namespace {

// Each case is checked both ways round: the distance does not depend on which is longer.
TEST(EditDistance, CountsInsertionsDeletionsAndSubstitutionsOfBytes) {
  const struct {
    std::string_view a, b;
    std::size_t distance;
  } cases[] = {
      {"", "", 0},
      {"abc", "", 3},
      {"same", "same", 0},
      {"kitten", "sitting", 3},
      {"flaw", "lawn", 2},
      {"ab", "ba", 2},      // two neighbours swapped are two edits
      {"ab", "xaby", 2},    // the shorter one inside the longer
      {"abcdef", "azced", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(EditDistance, CountsCodePointsAndWordsAsOneElementEach) {
  const std::u32string_view japanese = U"\u65E5\u672C\u8A9E", other = U"\u65E5\u672C\u4EBA";
  EXPECT_EQ(edit_distance(japanese, other), 1U);
  EXPECT_EQ(edit_distance(std::u32string_view{U"stra\u00DFe"}, std::u32string_view{U"strasse"}), 2U);

  const std::vector<std::string> said{"the", "cat", "sat"};
  const std::vector<std::string> heard{"the", "hat", "sat", "down"};
  EXPECT_EQ(edit_distance(said, heard), 2U);
  EXPECT_EQ(edit_distance(heard, said), 2U);
  EXPECT_EQ(edit_distance(said, std::vector<std::string>{}), 3U);
}

}  // namespace
}  // namespace kavrel::text
