// Reading, checking and writing hotword dictionary documents.

#include "engine/hotword/dictionary.h"

#include <string>

#include <gtest/gtest.h>

namespace kavrel::hotword {
namespace {

constexpr std::string_view kMinimal = "metadata:\n  name: Base\n  version: 1.0.0\n";

HotwordDictionary parsed(std::string_view yaml) {
  auto d = parse_dictionary(yaml);
  EXPECT_TRUE(d) << d.error();
  return d ? *d : HotwordDictionary{};
}

TEST(HotwordDictionary, MinimalDocumentReadsWithDefaults) {
  const HotwordDictionary d = parsed(kMinimal);
  EXPECT_EQ(d.metadata.name, "Base");
  EXPECT_EQ(d.metadata.version, "1.0.0");
  EXPECT_FALSE(d.metadata.domain);
  EXPECT_FALSE(d.metadata.author);
  EXPECT_EQ(d.settings.default_score, 2.0f);
  EXPECT_EQ(d.settings.merge_strategy, MergeStrategy::Override);
  EXPECT_TRUE(d.hotwords.empty() && d.chinese_specific.empty() && d.japanese_specific.empty() &&
              d.korean_specific.empty());
  // Settings given with no value are the defaults too.
  const HotwordDictionary bare = parsed(std::string(kMinimal) + "settings:\n");
  EXPECT_EQ(bare.settings.default_score, 2.0f);
}

TEST(HotwordDictionary, EntryFieldsAndUnknownKeys) {
  const HotwordDictionary d = parsed(
      "extra: {deep: [1, 2]}\n"
      "metadata: {name: G, version: '2', domain: ~, languages: [en, ja], author: Team, shoe: 1}\n"
      "settings: {default_score: 3, merge_strategy: skip, other: x}\n"
      "hotwords:\n"
      "  - phrase: Ult\n"
      "  - phrase: Ashe\n"
      "    score: 4.5\n"
      "    languages: [en]\n"
      "    variants: [ash]\n"
      "    translations: {ja: アッシュ, '*': Ashe}\n"
      "    context: hero\n"
      "    display_form: ASHE\n"
      "    colour: red\n");
  EXPECT_EQ(d.metadata.languages, (std::vector<std::string>{"en", "ja"}));
  EXPECT_EQ(d.metadata.author, "Team");
  EXPECT_EQ(d.settings.default_score, 3.0f);
  EXPECT_EQ(d.settings.merge_strategy, MergeStrategy::Skip);
  ASSERT_EQ(d.hotwords.size(), 2u);
  HotwordEntry bare;
  bare.phrase = "Ult";
  bare.score = 2.0f;
  EXPECT_EQ(d.hotwords[0], bare);
  const HotwordEntry& e = d.hotwords[1];
  EXPECT_EQ(e.score, 4.5f);
  EXPECT_EQ(e.variants, std::vector<std::string>{"ash"});
  EXPECT_EQ(e.translations.at("ja"), "アッシュ");
  EXPECT_EQ(e.translations.at("*"), "Ashe");
  EXPECT_EQ(e.context, "hero");
  EXPECT_EQ(e.display_form, "ASHE");
}

TEST(HotwordDictionary, MalformedDocumentsAreRefusedWhole) {
  const std::string m(kMinimal);
  const struct {
    const char* name;
    std::string yaml;
  } cases[] = {
      {"no metadata", "hotwords: []\n"},
      {"no version", "metadata: {name: x}\n"},
      {"null name", "metadata: {name: ~, version: '1'}\n"},
      {"entry without phrase", m + "hotwords: [{score: 1}]\n"},
      {"phrase twice", m + "hotwords:\n  - phrase: a\n    phrase: b\n"},
      {"metadata twice", m + m},
      {"capitalised strategy", m + "settings: {merge_strategy: Skip}\n"},
      {"unknown strategy", m + "settings: {merge_strategy: replace}\n"},
      {"score not a number", m + "hotwords: [{phrase: a, score: high}]\n"},
      {"list given a scalar", m + "hotwords: [{phrase: a, languages: en}]\n"},
      {"string given a mapping", m + "hotwords: [{phrase: {a: b}}]\n"},
      {"translations given a list", m + "hotwords: [{phrase: a, translations: [x]}]\n"},
      {"not a mapping", "- a\n- b\n"},
      {"broken YAML", "metadata: [\n"},
      {"nesting beyond the reader's depth", std::string(5000, '[') + std::string(5000, ']')},
  };
  for (const auto& c : cases) {
    auto d = parse_dictionary(c.yaml);
    EXPECT_FALSE(d) << c.name;
    if (!d) {
      EXPECT_FALSE(d.error().empty()) << c.name;
    }
  }
}

TEST(HotwordDictionary, AliasBombAndOversizeAreBounded) {
  // One entry with 3000 variants, named 3000 times: nine million values from 21 kB.
  std::string bomb = std::string(kMinimal) + "v: &v [x";
  for (int i = 1; i < 3000; ++i) bomb += ",x";
  bomb += "]\ne: &e {phrase: p, variants: *v}\nhotwords: [*e";
  for (int i = 1; i < 3000; ++i) bomb += ",*e";
  bomb += "]\n";
  auto d = parse_dictionary(bomb);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("more than"), std::string::npos) << d.error();

  const std::string huge(kMaxDictionaryBytes + 1, ' ');
  EXPECT_FALSE(parse_dictionary(huge));
}

TEST(HotwordDictionary, ValidityCheckNamesTheFirstFailingEntry) {
  const auto entry = [](std::string phrase, float score = 2.0f) {
    HotwordEntry e;
    e.phrase = std::move(phrase);
    e.score = score;
    return e;
  };
  const std::string p200(200, 'a');
  std::string p201;
  for (int i = 0; i < 201; ++i) p201 += "é";  // 201 characters, 402 bytes
  std::string first50;
  for (int i = 0; i < 50; ++i) first50 += "é";
  const struct {
    std::vector<HotwordEntry> hotwords;
    std::vector<HotwordEntry> korean;
    std::string error;  // empty: valid
  } cases[] = {
      {{entry("a", 0.0f), entry("b", 5.0f), entry(" "), entry(p200)}, {}, ""},
      {{entry("a", 5.01f)}, {}, "Invalid score 5.01 for hotword 'a' (must be 0.0-5.0)"},
      {{entry("a", -0.5f)}, {}, "Invalid score -0.5 for hotword 'a' (must be 0.0-5.0)"},
      {{entry("a", 7.0f)}, {}, "Invalid score 7 for hotword 'a' (must be 0.0-5.0)"},
      {{entry(p201)}, {}, "Hotword phrase '" + first50 + "...' too long (max 200 chars)"},
      {{entry("ok")}, {entry("")}, "Hotword phrase cannot be empty"},
      {{entry("a", 9.0f), entry("")}, {entry("")}, "Invalid score 9 for hotword 'a' (must be 0.0-5.0)"},
  };
  for (const auto& c : cases) {
    HotwordDictionary d;
    d.hotwords = c.hotwords;
    d.korean_specific = c.korean;
    auto ok = validate_dictionary(d);
    if (c.error.empty())
      EXPECT_TRUE(ok) << ok.error();
    else
      EXPECT_EQ(ok ? std::string("valid") : ok.error(), c.error);
  }
}

TEST(HotwordDictionary, WrittenDocumentReadsBackToTheSameValues) {
  HotwordDictionary d;
  d.metadata = {"Game", "1.2.0", "fps", {"en"}, std::nullopt, "Team"};
  d.settings = {4.0f, MergeStrategy::Append};
  HotwordEntry e;
  e.phrase = "null";  // a text that YAML would otherwise read as null
  e.score = 3.0f;
  e.languages = {"en"};
  e.variants = {"true", "3.0"};
  e.translations = {{"*", "null"}, {"ja", "ヌル"}};
  e.display_form = "NULL";
  d.hotwords = {e};
  HotwordEntry k;
  k.phrase = "롤";
  d.korean_specific = {k};

  auto text = write_dictionary(d);
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("score: 3.0\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("default_score: 4.0\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("created: null\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"*\": "), std::string::npos) << *text;
  auto back = parse_dictionary(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->metadata.name, "Game");
  EXPECT_EQ(back->metadata.domain, "fps");
  EXPECT_FALSE(back->metadata.created);
  EXPECT_EQ(back->settings.merge_strategy, MergeStrategy::Append);
  EXPECT_EQ(back->hotwords, d.hotwords);
  EXPECT_EQ(back->korean_specific, d.korean_specific);
}

TEST(HotwordDictionary, EmptyUserVocabularyIsWrittenWithItsFixedValues) {
  auto text = write_dictionary(user_vocabulary_dictionary({}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "metadata:\n"
            "  name: User Custom Dictionary\n"
            "  version: 1.0.0\n"
            "  domain: null\n"
            "  languages:\n    []\n"
            "  created: null\n"
            "  author: User\n"
            "settings:\n"
            "  default_score: 3.0\n"
            "  merge_strategy: override\n"
            "hotwords:\n  []\n"
            "chinese_specific:\n  []\n"
            "japanese_specific:\n  []\n"
            "korean_specific:\n  []\n");
}

}  // namespace
}  // namespace kavrel::hotword
