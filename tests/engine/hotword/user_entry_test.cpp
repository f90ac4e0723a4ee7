// User hotwords as dictionary entries and back; the per-section copy of an entry.

#include "engine/hotword/user_entry.h"

#include <gtest/gtest.h>

#include "core/contract/hotword_records.h"

namespace kavrel::hotword {
namespace {

using ops::records::UserHotword;

// The two times differ, so a conversion that swapped them or used one for both would be noticed.
UserHotword user(std::string phrase) {
  UserHotword h;
  h.id = "a1";
  h.phrase = std::move(phrase);
  h.created_at = "2026-01-02T03:04:05Z";
  h.updated_at = "2026-01-03T03:04:05Z";
  return h;
}

TEST(HotwordUserEntry, TranslationsOfAUserHotword) {
  // The phrase carries a space on both sides, which tells the values that are trimmed from those
  // copied as they are.
  const auto with = [](bool keep, std::optional<std::string> tr, std::optional<std::string> lang) {
    UserHotword h = user(" Ashe ");
    h.keep_untranslated = keep;
    h.translation = std::move(tr);
    h.translation_lang = std::move(lang);
    return entry_of_user_hotword(h).translations;
  };
  using Map = std::unordered_map<std::string, std::string>;
  // Keeping the word untranslated is stored as a translation under the key "*", whose value is the
  // phrase with its spaces.
  EXPECT_EQ(with(true, std::nullopt, std::nullopt), (Map{{"*", " Ashe "}}));
  // A real translation is trimmed and its language code lowercased, so "  cendre " for "FR" is
  // stored as "cendre" under "fr".
  EXPECT_EQ(with(false, "  cendre ", "FR"), (Map{{"fr", "cendre"}}));
  EXPECT_EQ(with(true, "cendre", "fr"), (Map{{"*", " Ashe "}, {"fr", "cendre"}}));
  // A translation needs both a text and a language. If either is absent or blank, no pair is
  // stored, and that is not an error.
  EXPECT_EQ(with(false, "   ", "fr"), Map{});
  EXPECT_EQ(with(false, "cendre", std::nullopt), Map{});
  EXPECT_EQ(with(false, "cendre", "  "), Map{});
}

TEST(HotwordUserEntry, EntryOfAUserHotwordAndBack) {
  UserHotword h = user("Ashe \"the\" one");
  h.keep_untranslated = true;
  const HotwordEntry e = entry_of_user_hotword(h);
  EXPECT_EQ(e.phrase, h.phrase);  // not trimmed
  // The user hotword was given no score, so 4.5 comes from the conversion itself.
  EXPECT_EQ(e.score, 4.5f);
  EXPECT_TRUE(e.languages.empty() && e.variants.empty());
  EXPECT_FALSE(e.display_form);
  // An entry has no fields for the id and the times, so they travel in the context as JSON behind
  // "user:". The text is compared whole, which fixes the key order as well.
  EXPECT_EQ(e.context,
            R"(user:{"created_at":"2026-01-02T03:04:05Z","id":"a1","updated_at":"2026-01-03T03:04:05Z"})");
  const UserHotword back = user_hotword_of(e);
  EXPECT_EQ(back.id, "a1");
  EXPECT_EQ(back.created_at, h.created_at);
  EXPECT_EQ(back.updated_at, h.updated_at);
  EXPECT_EQ(back.phrase, h.phrase);
  EXPECT_TRUE(back.keep_untranslated);
  EXPECT_FALSE(back.translation);
  EXPECT_FALSE(back.translation_lang);
}

TEST(HotwordUserEntry, IdentityOfOlderAndForeignContexts) {
  const struct {
    std::optional<std::string> context;
    std::optional<std::string> id;  // none: a fresh random id
  } cases[] = {
      {"user:legacy-7:x", "legacy-7"},
      {"user:legacy-8", "legacy-8"},
      {"user:", std::nullopt},
      {"user::x", std::nullopt},
      // Not a whole identity: read as the older form, up to the first colon.
      {R"(user:{"id":"j","created_at":1,"updated_at":"u"})", R"({"id")"},
      {"hero", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // The first two contexts hold a bare id, which ends at the next colon or at the end of the text.
  // An empty id counts as none.
  for (const auto& c : cases) {
    HotwordEntry e;
    e.phrase = "p";
    e.context = c.context;
    const UserHotword h = user_hotword_of(e);
    if (c.id)
      EXPECT_EQ(h.id, *c.id);
    else
      EXPECT_EQ(h.id.size(), 36u) << h.id;  // a UUID
    EXPECT_FALSE(h.created_at.empty());
    // None of these contexts yields usable times, so both are filled in, and with the same value.
    EXPECT_EQ(h.created_at, h.updated_at);
  }
}

TEST(HotwordUserEntry, SmallestTranslationKeyBecomesTheUsersTranslation) {
  HotwordEntry e;
  e.phrase = "p";
  // The "*" pair becomes the flag and does not compete. Of the rest "de" sorts before "ja", so
  // "Pe" is taken and the Japanese text is dropped. Taking the first pair met would depend on the
  // hash order of the map.
  e.translations = {{"*", "p"}, {"ja", "ピ"}, {"de", "Pe"}};
  const UserHotword h = user_hotword_of(e);
  EXPECT_TRUE(h.keep_untranslated);
  EXPECT_EQ(h.translation_lang, "de");
  EXPECT_EQ(h.translation, "Pe");
}

TEST(HotwordNormalize, SectionLanguagesAndChineseScript) {
  HotwordEntry zh;
  zh.phrase = "傳說";
  // Duplicates are judged after conversion to simplified script. The first variant equals the
  // converted phrase and goes; the second converts to the third, and one of the two stays.
  zh.variants = {"传说", "對決", "对决"};
  zh.display_form = "傳說對決";
  zh.translations = {{"en", "傳說"}};
  const HotwordEntry z = normalize_entry(zh, "zh");
  EXPECT_EQ(z.languages, std::vector<std::string>{"zh"});
  EXPECT_EQ(z.phrase, "传说");
  EXPECT_EQ(z.variants, std::vector<std::string>{"对决"});
  EXPECT_EQ(z.display_form, "传说对决");
  EXPECT_EQ(z.translations.at("en"), "傳說");  // translations are left alone
  EXPECT_EQ(zh.phrase, "傳說");                  // the source is not changed

  HotwordEntry mixed = zh;
  // The Chinese tags all become "zh" and are kept once, at the place of the first. "EN" stays
  // beside "en", because other codes are not folded.
  mixed.languages = {"en", "zh-Hant", "zh", "zh_CN", "EN"};
  const HotwordEntry m = normalize_entry(mixed, std::nullopt);
  EXPECT_EQ(m.languages, (std::vector<std::string>{"en", "zh", "EN"}));
  EXPECT_EQ(m.phrase, "传说");

  HotwordEntry ja;
  ja.phrase = "傳說";
  ja.languages = {"en"};
  // Without Chinese among the entry's languages nothing is converted and repeats are kept. The
  // section "ja" is not added either, since the entry names a language of its own.
  ja.variants = {"x", "x"};
  const HotwordEntry j = normalize_entry(ja, "ja");
  EXPECT_EQ(j, ja);  // keeps its language, texts and repeats
  HotwordEntry bare;
  bare.phrase = "x";
  // A section language fills an empty list; without a section the list stays empty.
  EXPECT_TRUE(normalize_entry(bare, std::nullopt).languages.empty());
  EXPECT_EQ(normalize_entry(bare, "ko").languages, std::vector<std::string>{"ko"});
}

}  // namespace
}  // namespace kavrel::hotword
