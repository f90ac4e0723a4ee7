/*
 * Checks how a text or a game id becomes a category and context pair, how the pipeline profile is
 * picked, and in what order gaming-mode observers are told. Parsing runs through a table where an
 * empty expectation means refusal. The two choosing functions are checked for precedence, with the
 * host's choice ahead of the game.
 */
#include "engine/game/game_domain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel::game {
namespace {

struct DomainCase {
  std::string text;
  std::optional<TranslationDomain> expected;  // none: refused
};

TEST(TranslationDomain, ParsesCategoryAndContextOrRefusesWithTheTrimmedText) {
  // A missing context becomes `general`, and spaces around either half are dropped, but a half
  // left empty after a colon or before it is refused. The length limit shows in the pair of 64
  // characters accepted and 65 refused.
  const std::vector<DomainCase> cases = {
      {"gaming", TranslationDomain{"gaming", "general"}},
      {"  gaming : valorant  ", TranslationDomain{"gaming", "valorant"}},
      {"lore.v2:raid-1_x", TranslationDomain{"lore.v2", "raid-1_x"}},
      {"chat:\xE9\xAD\x94\xE5\x85\xBD", TranslationDomain{"chat", "\xE9\xAD\x94\xE5\x85\xBD"}},  // CJK letters
      {"chat:\xD9\xA3", TranslationDomain{"chat", "\xD9\xA3"}},  // an Arabic-Indic digit
      {"gaming:", std::nullopt},
      {":raid", std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {std::string(64, 'a'), TranslationDomain{std::string(64, 'a'), "general"}},
      {"my game:raid", std::nullopt},
      {"chat:ra/id", std::nullopt},
      {"chat:\xE2\x9C\x93", std::nullopt},  // a symbol, not a letter
      {"chat:\xFF", std::nullopt},          // not UTF-8
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = TranslationDomain::parse(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.expected);
      EXPECT_EQ(parsed->fmt(), c.expected->category + ":" + c.expected->context);
    } else {
      EXPECT_FALSE(parsed.has_value());
    }
  }
  // Only the outer spaces are trimmed in the message; those around the colon stay. The text is
  // refused for the space inside `my game`.
  EXPECT_EQ(TranslationDomain::parse("  my game : x ").error(),
            "domain `my game : x` is not `category` or `category:context` (letters, digits, `_`, `-`, `.`)");
}

TEST(TranslationDomain, TheHostsChoiceWinsOverTheGameAndABadChoiceGivesNone) {
  EXPECT_EQ(domain_for(std::string("lore"), std::string("valorant")), (TranslationDomain{"lore", "general"}));
  // A choice that does not parse is not replaced by the game's domain.
  EXPECT_EQ(domain_for(std::string("bad text:"), std::string("valorant")), std::nullopt);
  // The game id is taken as it is.
  EXPECT_EQ(domain_for(std::nullopt, std::string("cs2")), (TranslationDomain{"gaming", "cs2"}));
  EXPECT_EQ(domain_for(std::nullopt, std::nullopt), std::nullopt);

  // The flag decides only when there is no explicit choice.
  EXPECT_EQ(pipeline_profile(std::nullopt, false), "meeting");
  EXPECT_EQ(pipeline_profile(std::nullopt, true), "gaming");
  EXPECT_EQ(pipeline_profile(std::string("meeting"), true), "meeting");
}

TEST(GamingModeObservers, AreToldInTheOrderTheyWereAddedAndMayAddMoreWhileTold) {
  GamingModeObservers observers;
  std::vector<std::string> told;
  observers.add([&](bool on) { told.push_back(std::string("a") + (on ? "1" : "0")); });
  observers.add([&](bool on) {
    told.push_back(std::string("b") + (on ? "1" : "0"));
    // Told from a copy of the list: adding here neither deadlocks nor joins this round.
    observers.add([&](bool) { told.push_back("late"); });
  });
  observers.notify(true);
  EXPECT_EQ(told, (std::vector<std::string>{"a1", "b1"}));
  told.clear();
  observers.notify(false);
  // The second round tells a, b and the one observer added during the first. The observer b adds
  // this time waits for a third round; a size of 4 would mean it had joined early.
  EXPECT_EQ(told.size(), 3U);
  EXPECT_EQ(told[0], "a0");
  EXPECT_EQ(told[2], "late");
}

}  // namespace
}  // namespace kavrel::game
