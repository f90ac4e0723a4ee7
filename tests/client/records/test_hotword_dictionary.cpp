// The hotword dictionary document read before a hotword pack is installed.

#include <unordered_map>

#include <gtest/gtest.h>

#include "client/records/hotword_dictionary.h"

namespace hw = kavrel::client::hotwords;

namespace {

TEST(HotwordDictionary, AFullDocumentReadsEveryField) {
  const char* text = R"(metadata:
  name: Ashfall
  version: 1.0
  domain: ~
  languages: [en, ja]
  author: "Team"
settings:
  default_score: 2
  merge_strategy: append
hotwords:
  - phrase: Kaelthar
    score: 5
    languages: [en]
    variants: [Kael'thar, Kaelthar's]
    translations: {ja: カエルサー, zh: true}
    context: a city
    display_form: KAELTHAR
    rarity: legendary
  - &stone
    phrase: Moonstone
    score: ~
japanese_specific:
  - *stone
extra_section: [1, 2]
)";
  auto d = hw::read_dictionary(text);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->metadata.name, "Ashfall");
  EXPECT_EQ(d->metadata.version, "1.0");  // a bare number is taken as its text
  EXPECT_EQ(d->metadata.domain, std::nullopt);
  EXPECT_EQ(d->metadata.languages, (std::vector<std::string>{"en", "ja"}));
  EXPECT_EQ(d->metadata.author, "Team");
  EXPECT_EQ(d->settings.default_score, 2.0f);
  EXPECT_EQ(d->settings.merge_strategy, hw::MergeStrategy::Append);
  ASSERT_EQ(d->hotwords.size(), 2u);
  const hw::HotwordEntry& k = d->hotwords[0];
  EXPECT_EQ(k.phrase, "Kaelthar");
  EXPECT_EQ(k.score, 5.0f);
  EXPECT_EQ(k.variants, (std::vector<std::string>{"Kael'thar", "Kaelthar's"}));
  EXPECT_EQ(k.translations, (std::unordered_map<std::string, std::string>{{"ja", "カエルサー"}, {"zh", "true"}}));
  EXPECT_EQ(k.context, "a city");
  EXPECT_EQ(k.display_form, "KAELTHAR");
  EXPECT_EQ(d->hotwords[1].score, 2.0f);  // a null score is the entry's default
  ASSERT_EQ(d->japanese_specific.size(), 1u);
  EXPECT_EQ(d->japanese_specific[0], d->hotwords[1]);  // the alias reads as a copy
  EXPECT_TRUE(d->chinese_specific.empty());
  EXPECT_TRUE(d->korean_specific.empty());
}

TEST(HotwordDictionary, MetadataAloneHasNoSettingsAndNoEntries) {
  for (const char* text : {"metadata: {name: n, version: '1'}\n", "metadata: {name: n, version: '1'}\nsettings:\nhotwords: ~\n"}) {
    SCOPED_TRACE(text);
    auto d = hw::read_dictionary(text);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->settings, hw::DictionarySettings{});
    EXPECT_TRUE(d->hotwords.empty() && d->chinese_specific.empty() && d->japanese_specific.empty() &&
                d->korean_specific.empty());
  }
}

TEST(HotwordDictionary, FaultsFailTheWholeDocumentWithTheirLine) {
  const std::string meta = "metadata: {name: n, version: v}\n";
  struct Case {
    std::string text;
    std::string error;  // the whole text, line included
  };
  const Case cases[] = {
      {"metadata:\n  name: n\n", "missing field `version` at line 2"},
      {"hotwords: []\n", "missing field `metadata` at line 1"},
      {meta + "settings: {merge_strategy: Append}\n",
       "unknown variant `Append`, expected one of `override`, `append`, `skip` at line 2"},
      {meta + "settings: {merge_strategy: [append]}\n", "invalid type: sequence, expected enum MergeStrategy at line 2"},
      {meta + "hotwords:\n  - phrase: a\n    score: high\n", "invalid type: string \"high\", expected f32 at line 4"},
      {meta + "hotwords:\n  - phrase: a\n    score: '5'\n", "invalid type: string \"5\", expected f32 at line 4"},
      {meta + "hotwords:\n  - phrase: a\n    score: .nan\n",
       "invalid value: floating point `.nan`, expected a finite f32 at line 4"},
      {meta + "hotwords:\n  - phrase: a\n    score: -.inf\n",
       "invalid value: floating point `-.inf`, expected a finite f32 at line 4"},
      {meta + "hotwords:\n  - phrase: a\n    score: 1e39\n",
       "invalid value: floating point `1e39`, expected a finite f32 at line 4"},
      {meta + "hotwords:\n  - phrase: a\n    phrase: b\n", "duplicate field `phrase` at line 4"},
      {meta + "hotwords:\n  - phrase: a\n    extra: 1\n    extra: 2\n", "duplicate field `extra` at line 5"},
      {meta + "hotwords:\n  - phrase: a\n    translations: {ja: x, ja: y}\n", "duplicate field `ja` at line 4"},
      {meta + "metadata: {name: m, version: w}\n", "duplicate field `metadata` at line 2"},
      {meta + "hotwords:\n  - phrase: [a]\n", "invalid type: sequence, expected a string at line 3"},
      {meta + "hotwords:\n  - phrase: a\n    variants: [b, {c: d}]\n", "invalid type: map, expected a string at line 4"},
      {meta + "hotwords:\n  - phrase: a\n    translations: [ja]\n", "invalid type: sequence, expected a map at line 4"},
      {meta + "hotwords:\n  - score: 1\n", "missing field `phrase` at line 3"},
      {meta + "hotwords:\n  - phrase: ~\n", "invalid type: null, expected a string at line 3"},
      {meta + "hotwords: {phrase: a}\n", "invalid type: map, expected a sequence at line 2"},
      {meta + "hotwords:\n  - just text\n", "invalid type: string \"just text\", expected struct HotwordEntry at line 3"},
      {"- a\n- b\n", "invalid type: sequence, expected struct Dictionary at line 1"},
      {meta + "---\n" + meta, "more than one YAML document at line 3"},
      {"", "the document is empty at line 1"},
      {"# nothing but a comment\n", "the document is empty at line 1"},
      {meta + "hotwords: [\n", "*"},  // cut short
      {"metadata: {name: \xff\xfe, version: v}\n", "the document is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = hw::read_dictionary(c.text);
    ASSERT_FALSE(d);
    if (c.error == "*") {
      EXPECT_GT(d.error().line, 0u) << d.error().text();
    } else {
      EXPECT_EQ(d.error().text(), c.error);
    }
  }
}

// A short text may stand for a huge document through aliases, or nest without
// end: both fail instead of taking the application's memory or stack.
TEST(HotwordDictionary, AliasBombsAndDeepNestingFail) {
  std::string text = "metadata: {name: n, version: v}\nspare: &v [";
  for (int i = 0; i < 2000; ++i) text += i ? ", w" : "w";
  text += "]\nhotwords:\n  - &e {phrase: p, variants: *v}\n";
  for (int i = 0; i < 600; ++i) text += "  - *e\n";
  auto bomb = hw::read_dictionary(text);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().message, "the document holds too many values");

  auto deep = hw::read_dictionary("metadata: {name: n, version: v}\nhotwords: " + std::string(100000, '[') + "\n");
  ASSERT_FALSE(deep);
  EXPECT_GT(deep.error().line, 0u);
}

TEST(HotwordDictionary, ScoresAndNullsReadAsTheDocumentWritesThem) {
  struct Case {
    const char* score;
    float expected;
  };
  // A null counts as no score: the entry's default, 2.0.
  const Case cases[] = {
      {"5", 5.0f}, {"1.3", 1.3f}, {"-0.5", -0.5f}, {"2e1", 20.0f}, {"~", 2.0f},
      {"null", 2.0f}, {"Null", 2.0f}, {"NULL", 2.0f}, {"", 2.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.score);
    auto d = hw::read_dictionary(std::string("metadata: {name: n, version: v}\nhotwords:\n  - phrase: p\n    score: ") +
                                 c.score + "\n");
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->hotwords.at(0).score, c.expected);
  }
}

}  // namespace
