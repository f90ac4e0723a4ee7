// The writing-system checks of recognised texts and languages.

#include "engine/asr/qwen/script_checks.h"

#include <gtest/gtest.h>

namespace kavrel::asr::qwen::backend {
namespace {

// Checks how characters map to writing systems, whether the dominant script of a text fits its
// language tag, and whether a recognised language departs from the pinned one. Each test walks a
// table of inputs and expected answers, and the byte strings here are the building blocks of the
// mixed texts.
constexpr const char* kHan2 = "\xe4\xb8\xad\xe6\x96\x87";           // two CJK ideographs
constexpr const char* kKatakana3 = "\xe3\x82\xab\xe3\x82\xbf\xe3\x82\xab";  // three katakana

TEST(ScriptChecks, CharacterClasses) {
  // Digits, spaces and emoji belong to no script and give nullopt, and so do code points outside
  // the covered ranges, such as 0x0250.
  const struct {
    char32_t c;
    std::optional<Script> script;
  } cases[] = {
      {U'q', Script::Latin},     {0x00E9, Script::Latin},      {0x1E9E, Script::Latin},   {0x03A9, Script::Greek},
      {0x0416, Script::Cyrillic}, {0x0531, Script::Armenian},  {0x05D0, Script::Hebrew},  {0x0760, Script::Arabic},
      {0x0915, Script::Devanagari}, {0x0E01, Script::Thai},    {0x10D0, Script::Georgian}, {0x30A2, Script::Kana},
      {0x1100, Script::Hangul},  {0xA960, Script::Hangul},     {0xD7AF, Script::Hangul},  {0x4E2D, Script::Han},
      {0xF900, Script::Han},     {U'7', std::nullopt},         {U' ', std::nullopt},      {0x1F600, std::nullopt},
      {0x3160, std::nullopt},    {0x0250, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(script_of_char(c.c), c.script) << static_cast<std::uint32_t>(c.c);

  EXPECT_FALSE(scripts_of_language("sk"));
  EXPECT_FALSE(scripts_of_language(""));
  // Case, the underscore and the region do not matter to the lookup. The order of the answer is
  // compared too, with Hangul ahead of Han.
  const auto ko = scripts_of_language("KO_kr");
  ASSERT_TRUE(ko);
  EXPECT_EQ(std::vector<Script>(ko->begin(), ko->end()), (std::vector<Script>{Script::Hangul, Script::Han}));
  EXPECT_EQ(scripts_of_language("ro-RO")->front(), Script::Latin);
  EXPECT_EQ(scripts_of_language("mk")->front(), Script::Cyrillic);
}

// The script with the most characters wins, and on a tie the one that appeared later. Two Han
// characters followed by "ab" count as Latin, while "ab" followed by the same two counts as Han. A
// text with nothing to classify, or a language with no script set, is not a mismatch.
TEST(ScriptChecks, DominantScriptAgainstTheLanguage) {
  const struct {
    std::string text;
    const char* tag;
    bool mismatch;
  } cases[] = {
      {"abcde", "ja", true},
      {std::string("abcde") + kHan2, "ja", true},          // Latin 5, Han 2
      {std::string(kHan2) + kKatakana3, "ja", false},      // Kana wins, a Japanese script
      {std::string("ab ") + "\xe4\xb8\xad", "zh", true},   // Latin 2, Han 1
      {std::string(kHan2) + " ab", "zh", true},            // a tie: Latin appeared later
      {std::string("ab ") + kHan2, "zh-TW", false},        // a tie: Han appeared later
      {std::string(kHan2) + "\xe5\xad\x97" "ab", "zh", false},  // Han 3, Latin 2
      {"12, 34!? \xf0\x9f\x98\x80", "ru", false},         // nothing classified
      {"hello", "sk", false},                              // no script set
      {"\xd0\x9f\xd1\x80\xd0\xb8", "en", true},
      {"caf\xc3\xa9 \xff", "fr", false},                  // a stray byte is skipped
  };
  for (const auto& c : cases) EXPECT_EQ(script_mismatch(c.text, c.tag), c.mismatch) << c.text << " / " << c.tag;
}

// Without a pin nothing differs. A few close languages count as equal, such as yue under a zh pin,
// and letter case is ignored.
TEST(ScriptChecks, LanguageDiffersFromThePin) {
  const struct {
    LanguagePin pin;
    const char* code;
    bool differs;
  } cases[] = {
      {NoPin{}, "ja", false},
      {PinnedLanguage{"zh"}, "yue", false},
      {PinnedLanguage{"ms"}, "id", false},
      {PinnedLanguage{"en"}, "EN", false},
      {PinnedLanguage{"zh"}, "zh-CN", true},  // a regional tag is not its bare subtag
      {PinnedLanguage{"zh"}, "ja", true},
      {OtherPin{}, "en", true},
  };
  for (const auto& c : cases) EXPECT_EQ(language_differs(c.pin, c.code), c.differs) << c.code;
}

}  // namespace
}  // namespace kavrel::asr::qwen::backend
