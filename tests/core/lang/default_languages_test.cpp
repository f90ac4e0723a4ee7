/*
 * Pins the default language list to five codes in a fixed order and checks that the matching
 * predicate accepts that exact list and nothing shorter, longer, reordered or differently cased.
 */
#include "core/lang/default_languages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel::session {
namespace {

TEST(DefaultEnabledLanguages, ListsTheFiveDefaultsInOrder) {
  // The parentheses around the vector keep the macro from splitting its arguments at the commas
  // inside the braces.
  EXPECT_EQ(default_enabled_languages(), (std::vector<std::string>{"en", "zh", "ja", "ko", "vi"}));
}

TEST(DefaultEnabledLanguages, EachCallGivesAFreshList) {
  auto first = default_enabled_languages();
  first.push_back("fr");
  EXPECT_TRUE(is_default_enabled_languages(default_enabled_languages()));
}

TEST(DefaultEnabledLanguages, RecognisesOnlyTheExactDefaultList) {
  struct Case {
    std::vector<std::string> languages;
    bool is_default;
  };
  const Case cases[] = {
      {{"en", "zh", "ja", "ko", "vi"}, true},
      {{"zh", "en", "ja", "ko", "vi"}, false},        // same codes, other order
      {{"en", "zh", "ja", "ko"}, false},              // a prefix
      {{"en", "zh", "ja", "ko", "vi", "fr"}, false},  // one more
      {{"EN", "zh", "ja", "ko", "vi"}, false},        // texts compare exactly
      {{}, false},
  };
  for (const Case& c : cases) {
    // A vector has no stream operator, so PrintToString makes the failing list readable.
    EXPECT_EQ(is_default_enabled_languages(c.languages), c.is_default) << ::testing::PrintToString(c.languages);
  }
}

}  // namespace
}  // namespace kavrel::session
