#include "core/text/repeated_phrase.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel::text {
namespace {

struct CountCase {
  std::string text;
  std::size_t copies;
};

TEST(RepeatedPhrase, CountsTheMostCopiesInARowOfAnyPhrase) {
  const CountCase cases[] = {
      {"", 0},
      {"!!! ...", 0},
      {"Retreat!", 1},
      {"the enemy is on the left, the enemy is on the right", 2},  // again, a word between
      {"the enemy is on the left, and now the enemy is on the right", 1},  // three words between
      {"very very good", 2},
      {"a b a b a", 2},  // the third "a b" is not whole
      {"Go go go!", 3},
      {"No, no, NO!", 3},
      {"fall back fall back fall back", 3},
      {"fall zurück fall back fall back fall back", 3},
      {"The symbiosis of the symbiosis of the symbiosis of the symbiosis", 4},  // "the symbiosis", "of" between
      {"Bonjour bonjour bonjour bonjour bonjour", 5},
      {"STRASSE Straße straße", 2},  // ß folds alone: "Straße" twice, "STRASSE" apart
      {"\xC3\x84rger \xC3\xA4rger \xC3\xA4rger", 3},  // Ärger ärger ärger
      {"\xE5\xB0\x8F\xE5\xBF\x83\xE5\xB0\x8F\xE5\xBF\x83\xE5\xB0\x8F\xE5\xBF\x83", 3},  // 小心小心小心
      {"\xE5\xB0\x8F\xE5\xBF\x83\xE5\x8F\xB3\xE8\xBE\xB9", 1},                          // 小心右边
      {"go \xFF go \xFF go", 3},  // a byte that is not UTF-8 is left out
      // With a word or two between the copies, for a phrase of two words or more, one of them long.
      {"The symbiosis of the symbiosis and the symbiosis of the symbiosis.", 4},
      {"the big house, the big house and the big house", 3},
      {"go left, go right, go back", 1},                       // one word between words
      {"the end of the day of the week of the year", 1},       // "of the": short words alone
      {"Decking! Decking!", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(most_repeats_in_a_row(c.text), c.copies);
  }
}

struct RunawayCase {
  std::string source;
  std::string translation;
  bool runaway;
};

TEST(RepeatedPhrase, ARunawayRepeatsAPhraseThreeTimesAndMoreOftenThanItsSource) {
  const RunawayCase cases[] = {
      {"Wegzug", "The symbiosis of the symbiosis of the symbiosis of the symbiosis", true},
      {"Rückzug!", "Retreat!", false},
      {"Sehr sehr gut!", "Very very good!", false},
      {"Vorsicht!", "Careful, careful, careful!", true},
      // A source that says it three times may be translated so, and not more.
      {"no no no", "nein nein nein", false},
      {"Go go go!", "Los, los, los!", false},
      {"Go go go!", "Los los los los!", true},
      {"fall back fall back fall back", "zurückfallen zurückfallen zurückfallen", false},
      // The translator copied the source's own repetition: a poor translation, not a loop.
      {"fall back fall back fall back", "fall zurück fall back fall back fall back", false},
      {"", "", false},
      {"Wegzug", "The symbiosis of the symbiosis and the symbiosis of the symbiosis.", true},
      {"Hier", "Here is the list, here is the list and here is the list.", true},
      {"Deckung!", "Decking! Decking!", false},  // twice: not this rule's to judge
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.translation);
    EXPECT_EQ(repeats_more_than_source(c.source, c.translation), c.runaway);
  }
}

}  // namespace
}  // namespace kavrel::text
