// The class of a biasing candidate and the budgeted selection of the biasing text.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/asr/qwen/bias_terms.h"

namespace kavrel::asr::qwen::context {
namespace {

using Budget = context::Budget;

TEST(ClassifyTerm, CategoryAndLanguageRules) {
  const std::optional<std::string> none;
  struct Row {
    const char* text;
    std::optional<std::string> context;
    std::optional<std::string> qualifier;
    const char* language;
    int cls;
  };
  const Row rows[] = {
      {"Discord", std::nullopt, "platform", "en", 4},
      {"VRCHAT", "game", std::nullopt, "ja", 4},
      {"Steam", std::nullopt, "platform", "en", 5},
      {"Steam", std::nullopt, "Platform", "en", 3},  // categories compare case-sensitively
      {"Steam", std::nullopt, std::nullopt, "zh-CN", 1},
      {"Steam", std::nullopt, std::nullopt, "YUE_hk", 1},
      {"\xe5\x8e\x9f\xe7\xa5\x9e", std::nullopt, std::nullopt, "zh", 3},  // CJK only
      {"Steam", std::nullopt, std::nullopt, "en", 3},
      {"Steam", std::nullopt, std::nullopt, "-x", 3},  // empty primary subtag
      // The term's own context is its category; the dictionary's qualifier stands in only without one.
      {"Steam", "note", "platform", "en", 3},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(classify_term(r.text, r.context, r.qualifier, r.language), r.cls) << r.text << " " << r.language;
  }
}

std::optional<std::string> select(const std::vector<BiasEntry>& entries, Budget budget = kSessionBudget) {
  return select_bias_terms(entries, budget);
}

TEST(SelectBiasTerms, CostsAndAllowance) {
  // Eight Latin letters cost 4; two ideographs 3; a Hangul syllable 2; 13 characters with blanks 6.
  // Allowance 80 admits twenty 4-cost terms exactly.
  std::vector<BiasEntry> twenty_one;
  for (int i = 0; i < 21; ++i) twenty_one.push_back({"abcdefg" + std::string(1, static_cast<char>('a' + i)), 1, 1});
  const auto kept = select(twenty_one);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::count(kept->begin(), kept->end(), ','), 19);

  // With 350 context tokens the allowance is 34; with 316 nothing fits.
  EXPECT_EQ(select({{"abcdefgh", 1, 1}}, Budget{316, 300, 16, 80, 24, 24}), std::nullopt);
  std::vector<BiasEntry> dense;
  for (int i = 0; i < 12; ++i) dense.push_back({std::string("\xea\xb0\x80") + std::string(1, static_cast<char>('a' + i)), 1, 1});
  // Each Hangul syllable plus one letter costs 3: eleven fit in 34.
  const auto small = select(dense, Budget{350, 300, 16, 80, 24, 24});
  ASSERT_TRUE(small);
  EXPECT_EQ(std::count(small->begin(), small->end(), ','), 10);
}

TEST(SelectBiasTerms, PassesOrderDuplicatesAndSkips) {
  // Class 0 may spend 24 in the first pass; class 2 then up to 24 more; what is left goes to the rest
  // in class and weight order. A later, cheaper term still fits after a dear one was skipped.
  std::vector<BiasEntry> entries = {
      {"dictionary", 9, 3},          // cost 5, third pass
      {" user one ", 1, 0},          // trimmed: "user one", cost 4
      {"user,two", 2, 0},            // comma becomes a blank: "user two", cost 4, first (heavier)
      {"game", 1, 2},                // cost 3
      {"user two", 1, 2},            // duplicate of a kept term
      {"", 5, 0},                    // empty: dropped
  };
  EXPECT_EQ(select(entries), "user two,user one,game,dictionary");

  // Terms of cost 50, 40 and 20: the 40 is skipped, the 20 still fits.
  const std::string c50(147, 'a'), c40(117, 'b'), c20(57, 'c');
  EXPECT_EQ(select({{c50, 3, 1}, {c40, 2, 1}, {c20, 1, 1}}), c50 + "," + c20);

  // The first pass stops at 24 even with many class 0 entries and the second at 24 more; the third
  // pass then admits what they left, in order, up to 80.
  std::vector<BiasEntry> mixed;
  auto term = [](char head, int i) { return std::string(7, head) + static_cast<char>('a' + i); };  // cost 4
  for (int i = 0; i < 10; ++i) mixed.push_back({term('u', i), 1, 0});
  for (int i = 0; i < 10; ++i) mixed.push_back({term('g', i), 1, 2});
  std::string expected;
  auto add = [&](char head, int from, int to) {
    for (int i = from; i < to; ++i) expected += (expected.empty() ? "" : ",") + term(head, i);
  };
  add('u', 0, 6);
  add('g', 0, 6);
  add('u', 6, 10);
  add('g', 6, 10);
  EXPECT_EQ(select(mixed), expected);

  // A weight that is not a number sorts last in its class instead of breaking the order.
  EXPECT_EQ(select({{"nan", std::numeric_limits<float>::quiet_NaN(), 1}, {"one", 1, 1}, {"two", 2, 1}}),
            "two,one,nan");
  EXPECT_EQ(select({}), std::nullopt);
}

}  // namespace
}  // namespace kavrel::asr::qwen::context
