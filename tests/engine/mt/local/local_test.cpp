// The on-device translator's cache lookup and the mock translator's canned answers.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/host/time_source.h"
#include "engine/mt/local/canned.h"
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
  cache.put(TranslationCache::key_for("en", "es", "hello"), "hola");
  cache.put("other", "x");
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
  cache.put("en:es:2:Hi", "Hola");
  EXPECT_EQ(cache.get("en:es:2:hi"), std::nullopt);
  EXPECT_EQ(cache.get("en:es:2:Hi "), std::nullopt);
  EXPECT_EQ(cache.get("en:es:2:Hi"), "Hola");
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

}  // namespace
}  // namespace kavrel::mt
