// The on-device translator's cache lookup and the mock translator's canned answers.

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/host/time_source.h"
#include "engine/mt/local/canned.h"
#include "engine/mt/local/text_key.h"
#include "engine/mt/local/translation_cache.h"

namespace kavrel::mt {
namespace {

using namespace std::chrono_literals;

class TranslationCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(1'700'000'000);
  TranslationCache cache{16, 10s, time};
};

TEST_F(TranslationCacheTest, AnswersWhileYoungerThanTheLifetimeThenRemovesTheEntry) {
  EXPECT_EQ(cache.get("en:es:5:hello"), std::nullopt);  // empty cache
  cache.insert(TranslationCache::key_for("en", "es", "hello"), "hola");
  cache.insert("other", "x");
  time->advance(9'999ms);
  EXPECT_EQ(cache.get("en:es:5:hello"), "hola");
  EXPECT_EQ(cache.size(), 2u);
  time->advance(1ms);  // age == lifetime
  EXPECT_EQ(cache.get("en:es:5:hello"), std::nullopt);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get("en:es:5:hello"), std::nullopt);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(TranslationCacheTest, KeysCompareByteForByte) {
  EXPECT_EQ(TranslationCache::key_for("ja", "en", "日本"), "ja:en:6:日本");
  cache.insert("en:es:2:Hi", "Hola");
  EXPECT_EQ(cache.get("en:es:2:hi"), std::nullopt);
  EXPECT_EQ(cache.get("en:es:2:Hi "), std::nullopt);
  EXPECT_EQ(cache.get("en:es:2:Hi"), "Hola");
}

TEST_F(TranslationCacheTest, AFullCacheDropsItsOldestInsertionFirst) {
  TranslationCache two{2, 10s, time};
  two.insert("a", "1");
  time->advance(1ms);
  two.insert("b", "2");
  time->advance(1ms);
  EXPECT_EQ(two.get("a"), "1");  // a read does not make an entry younger
  two.insert("c", "3");
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(two.get("a"), std::nullopt);
  EXPECT_EQ(two.get("b"), "2");
  EXPECT_EQ(two.get("c"), "3");

  // Full, and the key is held: the oldest other entry goes, the held one is replaced in place.
  time->advance(1ms);
  two.insert("c", "3b");
  EXPECT_EQ(two.size(), 1u);
  EXPECT_EQ(two.get("b"), std::nullopt);
  EXPECT_EQ(two.get("c"), "3b");

  // A capacity of 0 keeps one entry.
  TranslationCache none{0, 10s, time};
  none.insert("x", "1");
  none.insert("y", "2");
  EXPECT_EQ(none.size(), 1u);
  EXPECT_EQ(none.get("y"), "2");
}

TEST(TextCacheKey, SipHashOneThreeWithAZeroKeyOverTheTextAndAnEndByte) {
  EXPECT_EQ(text_cache_key("abc"), 0xef09e0f4895a251dULL);
  EXPECT_EQ(text_cache_key(""), 0x30406ea523c53defULL);
  EXPECT_EQ(siphash13(0, 0, "abc\xFF"), 0xef09e0f4895a251dULL);
  // Streaming across the 8-byte blocks gives the one-piece answer.
  const std::string long_text = "a text longer than one block of eight bytes, 日本語";
  EXPECT_EQ(text_cache_key(long_text), siphash13(0, 0, long_text + "\xFF"));
  EXPECT_NE(text_cache_key("abc"), text_cache_key("abc "));
}

TEST(TranslatingPlaceholder, PrefixesByExactCode) {
  const std::pair<const char*, const char*> rows[] = {
      {"zh", "[翻译中] hola"},         {"ja", "[翻訳中] hola"},           {"ko", "[번역 중] hola"},
      {"pt", "[Translating] hola"},  {"zh-TW", "[Translating] hola"}, {"JA", "[Translating] hola"},
  };
  for (const auto& [code, shown] : rows) EXPECT_EQ(translating_placeholder("hola", code), shown) << code;
}

TEST(LookupCanned, MatchesExactlyOrIgnoringCaseElseThePlaceholder) {
  const PhraseTable table{
      {{"en", "fr"}, {{"École", "first"}, {"good game", "bien joué"}, {"GOOD GAME", "shadowed"}}},
  };
  const std::pair<std::string, std::string> en_fr{"en", "fr"};
  EXPECT_EQ(lookup_canned(table, en_fr, "fr", "good game"), "bien joué");
  EXPECT_EQ(lookup_canned(table, en_fr, "fr", "Good Game"), "bien joué");
  EXPECT_EQ(lookup_canned(table, en_fr, "fr", "ÉCOLE"), "first");
  EXPECT_EQ(lookup_canned(table, en_fr, "fr", "gg"), "[Translating] gg");
  EXPECT_EQ(lookup_canned(table, {"en", "ja"}, "ja", "good game"), "[翻訳中] good game");
}

TEST(MockPhraseTable, EightPairsOf117PhrasesWithoutCaseInsensitiveDuplicates) {
  const PhraseTable table = MockTranslator::phrase_table();
  const std::pair<std::pair<std::string, std::string>, std::size_t> pairs[] = {
      {{"en", "zh"}, 50}, {{"zh", "en"}, 24}, {{"ja", "en"}, 12}, {{"ko", "en"}, 9},
      {{"en", "ja"}, 10}, {{"en", "ko"}, 5},  {{"ja", "zh"}, 4},  {{"zh", "ja"}, 3},
  };
  EXPECT_EQ(table.size(), 8u);
  std::size_t total = 0;
  for (const auto& [pair, rows] : pairs) {
    ASSERT_TRUE(table.contains(pair)) << pair.first << "->" << pair.second;
    const auto& list = table.at(pair);
    EXPECT_EQ(list.size(), rows) << pair.first << "->" << pair.second;
    total += list.size();
    const MockTranslator translator(pair.first, pair.second);
    std::set<std::string> seen;
    for (const MockPhrase& phrase : list) {
      EXPECT_FALSE(phrase.translation.empty()) << phrase.source;
      // Each source answers its own translation: no earlier row shadows it, even ignoring case.
      EXPECT_EQ(translator.lookup(phrase.source), phrase.translation) << phrase.source;
      EXPECT_TRUE(seen.insert(phrase.source).second) << phrase.source;
    }
  }
  EXPECT_EQ(total, 117u);
  EXPECT_EQ(table.at({"en", "zh"}).front().source, "Hey everyone, welcome back to the stream!");
  EXPECT_EQ(table.at({"en", "zh"}).back().source, "Sure, let's go again");
  EXPECT_EQ(table.at({"zh", "en"}).back().source, "准备上线");
}

TEST(MockTranslator, AnswersTheTableIgnoringCaseElseThePlaceholderOfTheTarget) {
  struct Row {
    const char* source;
    const char* target;
    std::string text;
    std::string answer;
  };
  const Row rows[] = {
      {"en", "zh", "Yes! We got him!", "太好了！我们打败他了！"},
      {"en", "zh", "yes! we got him!", "太好了！我们打败他了！"},
      {"zh", "en", "哇，金光！", "Wow, golden light!"},
      {"ja", "en", "すみません", "Excuse me / Sorry"},
      {"ja", "en", "よろしくお願いします", "Nice to meet you / Please take care of it"},
      {"ko", "en", "감사합니다", "Thank you"},
      {"en", "ja", "Nice to meet you", "初めまして"},
      {"en", "ko", "See you next time", "다음에 또 만나요"},
      {"ja", "zh", "勝った！やったぜ！", "赢了！太棒了！"},
      {"zh", "ja", "敌人在右边！", "敵が右側にいる！"},
      // Exact apart from case: no trimming, no punctuation folding.
      {"en", "zh", "Nice shot", "[翻译中] Nice shot"},
      {"en", "zh", " Nice shot!", "[翻译中]  Nice shot!"},
      {"en", "fr", "Nice shot!", "[Translating] Nice shot!"},
      {"en", "zh-CN", "Nice shot!", "[Translating] Nice shot!"},
      // An English sentence belongs to the English-source lists only.
      {"zh", "en", "Hey everyone, welcome back to the stream!", "[Translating] Hey everyone, welcome back to the stream!"},
      {"en", "en", "", "[Translating] "},
      {"zh", "ko", "你好", "[번역 중] 你好"},
  };
  for (const Row& row : rows) {
    const MockTranslator translator(row.source, row.target);
    EXPECT_EQ(translator.lookup(row.text), row.answer) << row.source << "->" << row.target << " " << row.text;
  }
}

TEST(MockTranslator, TranslationWaitsItsDelayAndCopiesTheRequest) {
  const MockTranslator translator("ko", "en");
  EXPECT_EQ(translator.delay(), std::chrono::milliseconds(50));
  const MockTranslation got = translator.translate("안녕하세요");
  EXPECT_EQ(got.source_text, "안녕하세요");
  EXPECT_EQ(got.translated, "Hello");
  EXPECT_EQ(got.source_lang, "ko");
  EXPECT_EQ(got.target_lang, "en");
  EXPECT_GE(got.time_ms, 50u);
  EXPECT_FLOAT_EQ(got.confidence, 0.95F);
}

}  // namespace
}  // namespace kavrel::mt
