#include "core/text/sureness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kavrel::text {
namespace {

// What the two texts alone say of a translation: a word of profanity or sex the source does not
// say, or a runaway repetition, is never stood behind; a sentence made of a callout counts
// against it by its length.
TEST(Sureness, TheTwoTextsSayWhatNoTranslatorMayOverrule) {
  struct Case {
    std::string source;
    std::string translation;
    bool sure;
  };
  const Case cases[] = {
      {"Rückzug!", "Retreat!", true},
      {"Meck zuck!", "It's a fucking shithole!", false},
      {"Scheiße, die haben uns!", "Shit, they got us!", true},  // the source says it
      {"Hier", "Here is the list of the most popular and popular sex in the world.", false},
      {"Hier", "Here", true},
      {"Wegzug", "The symbiosis of the symbiosis and the symbiosis of the symbiosis.", false},
      {"Deckung!", "Take cover!", true},
      {"Il est où, le sniper ? Il est sur le toit à gauche.", "Where is the sniper? He is on the roof on the left.", true},
      {"¡Quédate aquí!", "Sexy here!", false},
      {"Wir sehen uns in Sussex", "See you in Sussex", true},  // a place, not a word of the list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.translation);
    EXPECT_EQ(text_sureness(c.source, c.translation) >= kSureEnough, c.sure);
  }
  EXPECT_TRUE(says_unsaid_profanity("Meck zuck!", "It's a fucking shithole!"));
  EXPECT_FALSE(says_unsaid_profanity("putain de merde", "fucking shit"));
}

// The decoder's share: certain at a high mean log-probability, guessing at a low one; the
// confidence is the product of the shares, and nothing to translate is no doubt.
TEST(Sureness, TheDecodersLogProbabilityAndTheTextsMakeOneNumber) {
  EXPECT_FLOAT_EQ(decoder_sureness(0.0), 1.0F);
  EXPECT_FLOAT_EQ(decoder_sureness(-5.0), 0.0F);
  EXPECT_FLOAT_EQ(decoder_sureness(std::nan("")), 0.0F);
  EXPECT_GT(decoder_sureness(-0.3), decoder_sureness(-0.9));
  EXPECT_FLOAT_EQ(translation_confidence("Rückzug!", "Retreat!", std::nullopt), 1.0F);
  EXPECT_FLOAT_EQ(translation_confidence("Rückzug!", "Retreat!", -0.1), 1.0F);
  EXPECT_LT(translation_confidence("Nachladen!", "Don't worry, we'll take care of it.", -1.4), kSureEnough);
  EXPECT_FLOAT_EQ(translation_confidence("Meck zuck!", "It's a fucking shithole!", -0.05), 0.0F);
  EXPECT_FLOAT_EQ(translation_confidence("", "", std::nullopt), 1.0F);
  EXPECT_FLOAT_EQ(translation_confidence("Hier", "", -0.1), 0.0F);
}

}  // namespace
}  // namespace kavrel::text
