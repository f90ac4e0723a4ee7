/*
 * Checks how a pinned language is weighed against a detected one and against the script of the
 * recognized text. The first two tests cover the building blocks: whether a code conflicts with a
 * pin, and whether a text's letters fit a language. The third covers the verdict that takes the
 * detected codes, the accepted codes, the pin and the text together. No state is carried from one
 * call to the next.
 */
#include <gtest/gtest.h>

#include "engine/asr/stream/language_pin.h"

namespace kavrel::asr::stream {
namespace {

const char* kJapanese = "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF";  // konnichiwa in kana

TEST(LanguagePin, ConflictRules) {
  struct Case {
    LanguagePin pin;
    const char* code;
    bool conflicts;
  };
  // Letter case is ignored, and related codes count as one language: "yue" fits a "zh" pin and
  // "ms" an "id" pin. With no pin nothing conflicts, while OtherPin conflicts even with "en".
  const Case cases[] = {
      {NoPin{}, "ja", false},           {PinnedLanguage{"en"}, "EN", false},
      {PinnedLanguage{"zh"}, "yue", false}, {PinnedLanguage{"id"}, "ms", false},
      {PinnedLanguage{"en"}, "ja", true},  {PinnedLanguage{"zh"}, "ja", true},
      {OtherPin{}, "en", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pin_conflicts(c.pin, c.code), c.conflicts) << c.code;
}

// A text is refused only when its letters are known not to belong. Without letters, or with a
// language whose scripts are unknown, it fits. A region suffix as in "en-US" does not get in the
// way.
TEST(LanguagePin, TextFitsTheScriptsOfItsLanguage) {
  EXPECT_TRUE(text_fits_language(kJapanese, "ja"));
  EXPECT_FALSE(text_fits_language(kJapanese, "en"));
  EXPECT_TRUE(text_fits_language("Hello there", "en"));
  EXPECT_FALSE(text_fits_language("Hello there", "ru"));
  EXPECT_TRUE(text_fits_language("12 34 !", "ru"));       // no letters
  EXPECT_TRUE(text_fits_language("Hello", "xx"));         // scripts unknown
  EXPECT_TRUE(text_fits_language("Hello", "en-US"));
}

TEST(LanguagePin, CrossLanguageCheck) {
  struct Case {
    const char* name;
    std::vector<std::string> detected;
    std::vector<std::string> accepted;
    LanguagePin pin;
    const char* text;
    CrossLanguageVerdict verdict;
  };
  // Keeping the text under the pin needs an accepted pin whose script the text does not fit. Kana
  // under an "en" pin is kept if "en" is accepted, but gives neither if only "de" is. "Hallo du"
  // is in Latin letters, which fit "en" as well as "de", so it also gives neither.
  const Case cases[] = {
      {"no pin", {"ja"}, {"en"}, NoPin{}, kJapanese, CrossLanguageVerdict::no_objection},
      {"family member", {"yue"}, {"zh"}, PinnedLanguage{"zh"}, "\xE4\xBD\xA0\xE5\xA5\xBD",
       CrossLanguageVerdict::no_objection},
      {"text does not look like the detected language", {"ja"}, {"en"}, PinnedLanguage{"en"}, "Hello there",
       CrossLanguageVerdict::no_objection},
      {"keep under the pin", {"ja"}, {"en"}, PinnedLanguage{"en"}, kJapanese, CrossLanguageVerdict::keep_with_pinned},
      {"pin not accepted", {"ja"}, {"de"}, PinnedLanguage{"en"}, kJapanese, CrossLanguageVerdict::neither},
      {"text looks like the pin too", {"de"}, {"en"}, PinnedLanguage{"en"}, "Hallo du", CrossLanguageVerdict::neither},
      {"nothing detected", {}, {"en"}, PinnedLanguage{"en"}, kJapanese, CrossLanguageVerdict::keep_with_pinned},
      {"other pin state", {"ja"}, {"en"}, OtherPin{}, kJapanese, CrossLanguageVerdict::neither},
  };
  for (const auto& c : cases) {
    auto out = cross_language_check(c.detected, c.accepted, c.pin, c.text);
    EXPECT_EQ(out.verdict, c.verdict) << c.name;
    // The pinned language is compared only for this verdict, and "en" is the pin in each case that
    // expects it.
    if (out.verdict == CrossLanguageVerdict::keep_with_pinned) {
      EXPECT_EQ(out.pinned, "en") << c.name;
    }
  }
}

}  // namespace
}  // namespace kavrel::asr::stream
