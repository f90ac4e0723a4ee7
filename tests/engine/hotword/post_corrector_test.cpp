// Display-form correction of recognised text and the term pairs a segment's text selects.

#include "engine/hotword/post_corrector.h"

#include <gtest/gtest.h>

#include "engine/hotword/manager.h"
#include "engine/hotword/op_support.h"
#include "tests/engine/hotword/phrases.h"

namespace kavrel::hotword {
namespace {

using testing_util::entry;

HotwordEntry shown(std::string phrase, std::string display, std::vector<std::string> languages = {}) {
  HotwordEntry e = entry(std::move(phrase), std::move(languages));
  e.display_form = std::move(display);
  return e;
}

TEST(HotwordPostCorrector, WholeWordsInAnyCaseBecomeTheirDisplayForm) {
  auto m = HotwordManager::from_entries({shown("york", "York!"), shown("overwatch 2", "Overwatch 2"),
                                         shown("val", "VAL"), shown("王者荣耀", "《王者荣耀》"),
                                         shown("new york city", "NYC"), shown("ana", "Ana", {"ja"}),
                                         shown("same", "same"), shown("case", "CASE"), entry("plain"),
                                         shown("straße", "Straße")},
                                        {});
  PostCorrector pc(m);
  pc.rebuild();
  ASSERT_EQ(pc.mappings().size(), 8u);  // none for "same" and "plain"
  EXPECT_EQ(pc.mappings().front().source, "new york city");
  const struct {
    std::string text, language, corrected;
    std::size_t count;
  } cases[] = {
      {"i love OVERWATCH 2!", "en", "i love Overwatch 2!", 1},
      {"valorant", "en", "valorant", 0},
      {"val-pro", "en", "VAL-pro", 1},
      {"valé val", "en", "VALé VAL", 1},
      {"我玩王者荣耀吗", "zh", "我玩《王者荣耀》吗", 1},
      {"New York City and york", "en", "NYC and York!", 2},
      {"ana heals", "en", "ana heals", 0},
      {"ana heals", "ja", "Ana heals", 1},
      {"a Case", "en", "a CASE", 1},
      {"", "en", "", 0},
      {"STRASSE and STRAẞE", "de", "STRASSE and Straße", 1},  // ẞ lowers to ß: same characters
      {"\xc4\xb0val", "en", "\xc4\xb0VAL", 1},                 // İ lowers to two characters; no split
  };
  for (const auto& c : cases) {
    auto [text, count] = pc.correct(c.text, c.language);
    EXPECT_EQ(text, c.corrected) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
  }
}

// Display forms that hold their own phrase or each other's cannot make the correction loop or
// grow: each rule runs once over the text, in order.
TEST(HotwordPostCorrector, RulesThatFeedEachOtherRunOncePerFinal) {
  auto m = HotwordManager::from_entries({shown("gg", "gg ez"), shown("ez", "EZ gg")}, {});
  PostCorrector pc(m);
  pc.rebuild();
  auto [text, count] = pc.correct("gg", "en");
  EXPECT_EQ(text, "gg EZ gg");
  EXPECT_EQ(count, 2u);
}

TEST(HotwordPostCorrector, RefreshFollowsTheFingerprint) {
  auto m = HotwordManager::from_entries({shown("gg", "GG")}, {});
  PostCorrector pc(m);
  pc.rebuild();
  EXPECT_FALSE(pc.refresh());
  ASSERT_TRUE(add_runtime_hotword(*m, {"ez", {}, std::nullopt}));
  EXPECT_TRUE(pc.refresh());
  EXPECT_FALSE(pc.refresh());
  EXPECT_EQ(pc.mappings().size(), 1u);
}

HotwordEntry players(std::string phrase, std::vector<std::string> languages = {}) {
  HotwordEntry e = entry(std::move(phrase), std::move(languages), 4.5f);
  e.context = "user:{}";
  return e;
}

// Near-misses of vocabulary words become the words: the player's own words and the names of the
// dictionaries (written with a capital); common dictionary words and other words stay as heard.
TEST(HotwordPostCorrector, NearMissesOfVocabularyWordsBecomeTheWords) {
  auto m = HotwordManager::from_entries({entry("jungler"), entry("Valorant"), shown("overwatch 2", "Overwatch 2"),
                                         players("Tryndamere"), players("Kha'Zix"), players("zeraora"),
                                         players("Mercy"), players("GG"), players("Ahri", {"ja"})},
                                        {});
  PostCorrector pc(m);
  pc.rebuild();
  EXPECT_EQ(pc.mappings().size(), 1u);  // only "Overwatch 2" has a display form
  const struct {
    std::string heard, corrected;
    std::size_t count;
  } cases[] = {
      {"Watch out for Trinda Mayor.", "Watch out for Tryndamere.", 1},     // by sound, split
      {"let's play valorant tonight", "let's play Valorant tonight", 1},   // the written case
      {"let's play Valorent tonight", "let's play Valorant tonight", 1},   // one letter off
      {"Valor ant is fun", "Valorant is fun", 1},                          // split in two
      {"Khazix jumped, Zeraura too", "Kha'Zix jumped, Zeraora too", 2},   // capital of the heard word kept
      {"I love overwach 2", "I love Overwatch 2", 1},
      {"gg ez and mercy", "GG ez and Mercy", 2},
      {"two Valorants", "two Valorants", 0},                               // another word
      {"Trinda, Mayor", "Trinda, Mayor", 0},                               // not across punctuation
      {"Marcy plays overwatch", "Marcy plays overwatch", 0},               // short words: exact letters only
      {"g g", "g g", 0},
      {"the jungle", "the jungle", 0},                                     // a common dictionary word
      {"let's play Malued tonight", "let's play Malued tonight", 0},       // too far
      {"valoranté", "valoranté", 0},
      {"ahri", "ahri", 0},                                                 // another language's word
  };
  for (const auto& c : cases) {
    auto [text, count] = pc.correct(c.heard, "en");
    EXPECT_EQ(text, c.corrected) << c.heard;
    EXPECT_EQ(count, c.count) << c.heard;
  }
  EXPECT_EQ(pc.correct("ahri", "ja").first, "Ahri");
}

TEST(HotwordPostCorrector, SoundOutlinesMergeSpellingsOfOneSound) {
  EXPECT_EQ(post_corrector::sound_outline("tryndamere"), "trndmr");
  EXPECT_EQ(post_corrector::sound_outline("trindamayor"), "trndmr");
  EXPECT_EQ(post_corrector::sound_outline("phantom"), post_corrector::sound_outline("fantom"));
  EXPECT_EQ(post_corrector::sound_outline("kassadin"), post_corrector::sound_outline("cassadin"));
  EXPECT_EQ(post_corrector::sound_outline("zed"), "sd");
  EXPECT_EQ(post_corrector::sound_outline("aurelion"), "arln");
}

TEST(HotwordTermPairs, TokensIgnoreCaseAccentsPunctuationAndScript) {
  using V = std::vector<std::string>;
  EXPECT_EQ(post_corrector::term_tokens("Half-Life 2"), (V{"halflife", "2"}));
  EXPECT_EQ(post_corrector::term_tokens("Pokémon's  GO"), (V{"pokemon", "s", "go"}));
  EXPECT_EQ(post_corrector::term_tokens("我在東京ok"), (V{"我", "在", "东", "京", "ok"}));

  const post_corrector::TermPairs pairs{{"Half-Life", "HL"}, {"Pokémon", "ポケモン"}, {"東京", "Tokyo"}, {"!!", "x"}};
  const auto chosen = [&](std::string_view text) {
    auto p = post_corrector::apply_term_mappings(pairs, text);
    V out;
    if (p)
      for (const auto& [s, _] : *p) out.push_back(s);
    return out;
  };
  EXPECT_EQ(chosen("I played half life"), V{});
  EXPECT_EQ(chosen("best halflife mod"), V{"Half-Life"});
  EXPECT_EQ(chosen("HALF-LIFE 2 and POKEMON GO"), (V{"Half-Life", "Pokémon"}));
  EXPECT_EQ(chosen("我在東京"), V{"東京"});
  EXPECT_FALSE(post_corrector::apply_term_mappings(pairs, "nothing here"));
  EXPECT_FALSE(post_corrector::apply_term_mappings({}, "half-life"));
}

}  // namespace
}  // namespace kavrel::hotword
