// Merging dictionaries into the hotword set, its language lists and its fingerprint.

#include "engine/hotword/hotword_set.h"

#include <gtest/gtest.h>

#include "core/text/siphash.h"
#include "tests/engine/hotword/phrases.h"

namespace kavrel::hotword {
namespace {

using testing_util::entry;
using testing_util::phrases;

using Texts = std::vector<std::string>;

TEST(HotwordSet, OverrideReplacesEveryCopyAndKeepExistingDropsTheNewcomer) {
  for (bool keep : {false, true}) {
    HotwordSet set;
    set.insert(entry("Ashe", {"en", "ja"}), false);
    set.insert(entry("Rein", {"en"}), false);
    HotwordEntry later = entry("Ashe", {"ko"}, 4.0f);
    set.insert(later, keep);
    if (keep) {
      EXPECT_EQ(phrases(set.entries), (Texts{"Ashe", "Rein"}));
      EXPECT_EQ(set.entries[0].score, 2.0f);
      EXPECT_EQ(phrases(set.for_language("ja")), Texts{"Ashe"});
      EXPECT_TRUE(set.for_language("ko").empty());
    } else {
      EXPECT_EQ(phrases(set.entries), (Texts{"Rein", "Ashe"}));
      EXPECT_EQ(phrases(set.for_language("en")), Texts{"Rein"});
      EXPECT_TRUE(set.for_language("ja").empty());
      EXPECT_TRUE(set.by_language.contains("ja"));  // an emptied list stays
      EXPECT_EQ(set.for_language("ko"), std::vector<HotwordEntry>{later});
    }
  }
}

TEST(HotwordSet, VariantsBecomeEntriesOfTheirOwn) {
  HotwordDictionary d;
  HotwordEntry v = entry("Valorant", {"en"}, 3.0f);
  v.variants = {"valorant", "Valorant"};
  v.translations = {{"*", "Valorant"}};
  v.context = "game";
  v.display_form = "VALORANT";
  d.hotwords = {v};

  HotwordSet keep;
  keep.merge_dictionary(d, true);
  EXPECT_EQ(phrases(keep.entries), (Texts{"Valorant", "valorant"}));
  EXPECT_EQ(keep.entries[0], v);
  const HotwordEntry& variant = keep.entries[1];
  EXPECT_EQ(variant.score, 3.0f);
  EXPECT_EQ(variant.languages, Texts{"en"});
  EXPECT_EQ(variant.context, "game");
  EXPECT_TRUE(variant.variants.empty() && variant.translations.empty() && !variant.display_form);

  HotwordSet over;
  over.merge_dictionary(d, false);
  EXPECT_EQ(phrases(over.entries), (Texts{"valorant", "Valorant"}));
  EXPECT_FALSE(over.entries[1].display_form);  // the variant-style entry replaced the original
  EXPECT_TRUE(over.entries[1].translations.empty());
}

TEST(HotwordSet, LanguageListsAndSections) {
  HotwordDictionary d;
  d.hotwords = {entry("gg"), entry("noob", {"en"})};
  d.japanese_specific = {entry("草")};
  d.korean_specific = {entry("ㅋㅋ", {"ko"})};
  HotwordSet set;
  set.merge_dictionary(d, true);
  EXPECT_EQ(phrases(set.for_language("en")), (Texts{"gg", "noob"}));
  EXPECT_EQ(phrases(set.for_language("ja")), (Texts{"gg", "草"}));
  EXPECT_EQ(phrases(set.for_language("fr")), Texts{"gg"});
  EXPECT_EQ(phrases(set.by_language.at("ja")), Texts{"草"});
  EXPECT_TRUE(HotwordSet{}.for_language("en").empty());
}

TEST(HotwordSet, FingerprintFollowsPhrasesScoresDisplayFormsAndSources) {
  HotwordSet empty;
  empty.update_fingerprint();
  EXPECT_EQ(empty.fingerprint, (text::SipHasher<1, 3>(0, 0).finish()));
  EXPECT_NE(empty.fingerprint, 0u);

  const auto built = [](std::vector<HotwordEntry> entries, Texts sources) {
    HotwordSet s;
    for (auto& e : entries) s.insert(std::move(e), false);
    s.sources = std::move(sources);
    s.update_fingerprint();
    return s.fingerprint;
  };
  HotwordEntry shown = entry("b");
  shown.display_form = "B";
  const std::uint64_t base = built({entry("a"), entry("b")}, {"base"});
  EXPECT_EQ(base, built({entry("a", {"en"}), entry("b", {"ja"})}, {"base"}));  // languages do not count
  for (std::uint64_t other : {built({entry("b"), entry("a")}, {"base"}), built({entry("a"), entry("b", {}, 3.0f)}, {"base"}),
                              built({entry("a"), shown}, {"base"}), built({entry("a"), entry("b")}, {"game"}),
                              built({entry("a"), entry("b")}, {})})
    EXPECT_NE(base, other);

  HotwordSet s;
  s.insert(entry("a"), false);
  s.update_fingerprint();
  const std::uint64_t before = s.fingerprint;
  s.insert(entry("z"), false);
  EXPECT_EQ(s.fingerprint, before);  // merging alone leaves it
}

}  // namespace
}  // namespace kavrel::hotword
