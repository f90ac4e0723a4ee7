// Masking a result's text by NPC spans: which tokens fall within a span and
// its 150 ms margins, and how the rest is joined back into words.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/pipeline/npc/span_mask.h"

namespace kavrel::pipeline::npc {
namespace {

// Token times are seconds and spans are milliseconds, so 0.90 s is compared as 900 against 1000 -
// 150 = 850 to 2000 + 150 = 2150. Both limits count as inside: 2.15F must be masked although a
// float stores it slightly above 2.15, so a change of rounding or type can break the edge case.
TEST(SpanMask, TokensWithinASpanOrItsMarginsAreLeftOut) {
  // A leading U+2581 starts a new word; a token without it is glued to the one before, so "play"
  // and "ing" give "playing".
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::vector<float> times;
    std::vector<NpcSpan> spans;
    std::string masked;
  };
  // Comparisons with NaN are false, so such a token is kept, unlike a token with no time, which is
  // dropped.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"margins: 900 and 2100 ms are masked, 800 and 2200 ms kept",
       {"\u2581a", "\u2581b", "\u2581c", "\u2581d"}, {0.80F, 0.90F, 2.10F, 2.20F}, {{1000, 2000}}, "a d"},
      {"exactly 150 ms before the start and after the end",
       {"\u2581in", "\u2581out", "\u2581edge"}, {0.85F, 0.5F, 2.15F}, {{1000, 2000}}, "out"},
      {"the middle word of three", {"\u2581hello", "\u2581world", "\u2581again"}, {0.1F, 1.0F, 2.0F},
       {{900, 1100}}, "hello again"},
      {"word pieces join without a separator", {"\u2581play", "ing", "\u2581now"}, {0.1F, 0.2F, 3.0F},
       {{2500, 3500}}, "playing"},
      {"spans in any order, overlapping", {"\u2581a", "\u2581b", "\u2581c"}, {0.0F, 1.0F, 5.0F},
       {{4000, 6000}, {800, 1200}, {900, 1000}}, "a"},
      {"more tokens than times: the untimed ones go", {"\u2581one", "\u2581two", "\u2581three"}, {0.1F},
       {{5000, 6000}}, "one"},
      {"a time that is not a number masks nothing", {"\u2581x", "\u2581y"}, {nan, 1.0F}, {{900, 1100}}, "x"},
      {"no spans", {"\u2581keep", "\u2581all"}, {1.0F, 2.0F}, {}, "keep all"},
      {"every token masked", {"\u2581gone"}, {1.0F}, {{0, 5000}}, ""},
      {"no tokens", {}, {}, {{0, 1}}, ""},
      {"white space of every kind trimmed", {"\u3000", "\u2581mid", "\u00a0"}, {0.0F, 1.0F, 2.0F}, {}, "mid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const loop::TokenTiming timing{c.tokens, c.times};
    EXPECT_EQ(mask_tokens(timing, c.spans), c.masked);
  }
}

// The list separates pairs with a comma and a space, and an empty one still prints its brackets.
TEST(SpanMask, SpanListReadsAsBracketedPairs) {
  EXPECT_EQ(span_list(std::vector<NpcSpan>{{1200, 1850}, {4000, 4300}}), "[(1200, 1850), (4000, 4300)]");
  EXPECT_EQ(span_list(std::vector<NpcSpan>{}), "[]");
}

}  // namespace
}  // namespace kavrel::pipeline::npc
