// The biasing list: term costs, the budget's allowance, the fitter and the three-pass builder, and
// the class of a dictionary term.

#include "engine/asr/qwen/bias_terms.h"

#include <cmath>

#include <gtest/gtest.h>

namespace kavrel::asr::qwen {
namespace {

using context::kSessionBudget;

// Checks the biasing list from the cost of a single term to the finished comma-separated text.
// Cost and allowance come first, then two ways to fill the allowance: one fits text that is
// already joined, the other orders entries by class and score and builds the text. Both skip a
// term that does not fit and go on to later ones. The long one-letter strings are a simple way to
// get a known cost, since a run of Latin letters costs a third of its length, rounded up, plus
// one.
std::vector<BiasingEntry> entries(std::initializer_list<BiasingEntry> list) { return list; }

// The costs follow one rule: one for each ideograph, kana or Hangul syllable, one for each started
// group of three other characters, and one for the term itself. So "abcd" costs 2 + 1 = 3, and one
// hiragana with one letter costs 1 + 1 + 1 = 3.
TEST(BiasingList, TermCostAndAllowance) {
  const struct {
    const char* term;
    unsigned cost;
  } costs[] = {
      {"abcdefgh", 4},
      {"abc defg hijk", 6},         // 13 characters with two blanks
      {"\xe4\xb8\xad\xe6\x96\x87", 3},  // two CJK ideographs
      {"\xea\xb0\x80", 2},              // one Hangul syllable
      {"ab", 2},
      {"abcd", 3},
      {"\xe3\x81\x82x", 3},  // hiragana + one Latin letter
      {"a\xff", 2},          // a stray byte counts as one other character
  };
  for (const auto& c : costs) EXPECT_EQ(context::term_cost(c.term), c.cost) << c.term;

  // The results equal the context size less 316, capped at 80: 396 gives 80 and 350 gives 34. The
  // case of 200 shows that a context below 316 gives zero and does not wrap around in unsigned
  // arithmetic.
  auto with_context = [](unsigned tokens) {
    BiasingBudget b;
    b.context_tokens = tokens;
    return b.allowance();
  };
  EXPECT_EQ(kSessionBudget.allowance(), 80u);
  EXPECT_EQ(with_context(396), 80u);
  EXPECT_EQ(with_context(350), 34u);
  EXPECT_EQ(with_context(316), 0u);
  EXPECT_EQ(with_context(200), 0u);
}

TEST(BiasingList, FitToBudget) {
  const std::string cost50(147, 'a');  // 49 groups of three + 1
  const std::string cost40(117, 'b');
  const std::string cost20(57, 'c');
  // Blank pieces are not counted as given but repeats are, so the first row has 4 given and 3
  // kept. In the third row 50 + 40 would pass 80, so the 40 is left out, and 50 + 20 = 70 fits.
  const struct {
    std::string name;
    std::string text;
    BiasingBudget budget;
    FittedList want;
  } rows[] = {
      {"duplicates and empty pieces", "a,, b , a ,c", kSessionBudget, {"a,b,c", 4, 3}},
      {"empty text", "", kSessionBudget, {"", 0, 0}},
      {"a later cheaper term still fits", cost50 + "," + cost40 + "," + cost20, kSessionBudget,
       {cost50 + "," + cost20, 3, 2}},
      {"no allowance", "a,b", BiasingBudget{316, 300, 16, 80, 24, 24}, {"", 2, 0}},
      {"blank pieces only", " , \t,", kSessionBudget, {"", 0, 0}},
  };
  for (const auto& r : rows) {
    const FittedList got = context::fit_to_budget(r.text, r.budget);
    EXPECT_EQ(got.text, r.want.text) << r.name;
    EXPECT_EQ(got.given, r.want.given) << r.name;
    EXPECT_EQ(got.kept, r.want.kept) << r.name;
  }
  const FittedList dropped = context::fit_to_budget(cost50 + "," + cost40, kSessionBudget);
  EXPECT_TRUE(dropped.over_budget());
  EXPECT_EQ(context::over_budget_note(dropped), "[ASR] Qwen3-ASR biasing list over budget; kept 1 of 2 terms.");
  EXPECT_EQ(context::over_budget_construction_note(dropped),
            "[ASR] Qwen3-ASR biasing list over budget; kept 1 of 2 terms. Build it with context::build_context to "
            "size it up front.");
  EXPECT_FALSE(context::fit_to_budget("a,b", kSessionBudget).over_budget());
}

TEST(BiasingList, AddTermKeepsRunningCost) {
  std::vector<std::string> kept;
  // The running cost ends at 6. The 26 letters cost 9 + 1 = 10, and 2 + 10 is over the limit of
  // 10, but the last term's 4 still fits after the 2 of "ab".
  unsigned cost = 0;
  context::add_term(" ab, ", 10, cost, kept);  // "ab" after the comma turns blank: cost 2
  context::add_term("ab", 10, cost, kept);     // a repeat
  context::add_term("", 10, cost, kept);
  context::add_term("abcdefghijklmnopqrstuvwxyz", 10, cost, kept);  // 10 more: over the limit
  context::add_term("abcdefgh", 10, cost, kept);
  EXPECT_EQ(kept, (std::vector<std::string>{"ab", "abcdefgh"}));
  EXPECT_EQ(cost, 6u);
}

TEST(BiasingList, BuildContextPassesAndOrder) {
  struct Row {
    const char* name;
    std::vector<BiasingEntry> in;
    std::optional<std::string> want;
  };
  const std::string cost50(147, 'a');
  const std::string cost40(117, 'b');
  const std::string cost20(57, 'c');
  // An entry holds text, score and class. "mine" leads despite its low score because class is
  // compared first. NaN compares false with any number, so a plain comparison of scores would give
  // the sort no valid order; the last row fixes its place and keeps two of them in input order.
  const Row rows[] = {
      {"nothing", {}, std::nullopt},
      {"a later cheaper term still fits", entries({{cost50, 1, 3}, {cost40, 1, 3}, {cost20, 1, 3}}),
       cost50 + "," + cost20},
      {"duplicates and commas", entries({{" a,b ", 1, 3}, {"a b", 1, 3}, {"", 1, 3}}), "a b"},
      {"class then score orders the list", entries({{"low", 1, 3}, {"high", 5, 3}, {"mine", 0.1f, 0}, {"game", 1, 2}}),
       "mine,game,high,low"},
      {"equal entries keep their order", entries({{"b", 1, 3}, {"a", 1, 3}, {"c", 1, 3}}), "b,a,c"},
      {"a score that is not a number sorts last",
       entries({{"nan", std::nanf(""), 3}, {"one", 1, 3}, {"nan2", std::nanf(""), 3}, {"two", 2, 3}}),
       "two,one,nan,nan2"},
  };
  for (const Row& r : rows) EXPECT_EQ(context::build_context(r.in, kSessionBudget), r.want) << r.name;
}

TEST(BiasingList, VocabularyGetsOnlyItsFirstPassShare) {
  // Eight-letter terms cost 4: the first pass stops at 24 tokens (6 terms), the game pass adds up to
  // 24 more (6 terms), the third pass fills the 80 tokens in class order (8 more).
  std::vector<BiasingEntry> in;
  for (int i = 0; i < 10; ++i) in.push_back({"user" + std::string(4, static_cast<char>('a' + i)), 1, 0});
  for (int i = 0; i < 10; ++i) in.push_back({"game" + std::string(4, static_cast<char>('a' + i)), 1, 2});
  const auto text = context::build_context(in, kSessionBudget).value();
  EXPECT_EQ(text,
            "useraaaa,userbbbb,usercccc,userdddd,usereeee,userffff,"
            "gameaaaa,gamebbbb,gamecccc,gamedddd,gameeeee,gameffff,"
            "usergggg,userhhhh,useriiii,userjjjj,gamegggg,gamehhhh,gameiiii,gamejjjj");
  // Twenty terms of 4 fill the 80 exactly, so the fitter keeps them all only if it counts costs as
  // the builder does.
  EXPECT_EQ(context::fit_to_budget(text, kSessionBudget).kept, 20u);
}

TEST(BiasingList, TermClasses) {
  struct Row {
    std::string_view text;
    std::optional<std::string> category;
    std::string_view language;
    std::uint8_t want;
  };
  // The language is matched by its primary subtag, whatever its case and whether "-" or "_"
  // follows it. "GG" is class 1 under zh, yue and ko, even with a category, while an ideograph
  // under zh stays at 3.
  for (const Row& r : {Row{"Discord", "platform", "en", 4}, Row{"VRChat", "social", "ja", 4},
                       Row{"Steam", "platform", "en", 5}, Row{"Steam", "Platform", "en", 3},
                       Row{"GG", std::nullopt, "zh-CN", 1}, Row{"GG", std::nullopt, "YUE_hk", 1},
                       Row{"\xe4\xb8\xad", std::nullopt, "zh", 3}, Row{"GG", std::nullopt, "en", 3},
                       Row{"GG", std::nullopt, "", 3}, Row{"GG", "weapons", "ko", 1}}) {
    EXPECT_EQ(context::term_class(r.text, r.category, r.language), r.want) << r.text;
  }
}

}  // namespace
}  // namespace kavrel::asr::qwen
