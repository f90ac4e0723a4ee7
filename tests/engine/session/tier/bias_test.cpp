// The session's Qwen3-ASR biasing text from the vocabulary, the dictionaries and the game's terms.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "engine/session/tier/bias.h"
#include "engine/session/tier/lanes.h"
#include "tier_test_support.h"

namespace kavrel::session::tier {
namespace {

// Without a display form the phrase itself goes into the biasing text; with one, the display form
// replaces it, as "Shown" does for "phrase" below.
hotword::HotwordEntry entry(std::string phrase, std::optional<std::string> display = std::nullopt, float score = 1) {
  hotword::HotwordEntry e;
  e.phrase = std::move(phrase);
  e.display_form = std::move(display);
  e.score = score;
  return e;
}

// An in-memory manager whose tables each test fills directly. Reads of dictionary and game terms
// are counted but reads of the vocabulary are not, so a count of 0 means the dictionaries were
// left alone even if the vocabulary was used.
class Dictionaries final : public hotword::HotwordManager {
 public:
  std::vector<hotword::HotwordEntry> vocabulary;
  std::map<std::string, std::vector<hotword::LanguageTerm>> terms;
  std::map<std::string, std::vector<hotword::HotwordEntry>> game;
  // Mutable because the counting overrides are const, and atomic so that counting is well defined
  // whichever thread makes the call.
  mutable std::atomic<int> dictionary_reads{0};

  std::vector<hotword::HotwordEntry> user_vocabulary() const override { return vocabulary; }
  std::vector<hotword::LanguageTerm> language_terms(std::string_view language) const override {
    ++dictionary_reads;
    const auto it = terms.find(std::string(language));
    return it == terms.end() ? std::vector<hotword::LanguageTerm>{} : it->second;
  }
  std::vector<hotword::HotwordEntry> game_terms(std::string_view game_id, std::string_view language) const override {
    ++dictionary_reads;
    // Game terms are filed under "game/language", for example "g1/zh". An unknown pair gives an
    // empty list, not an error.
    const auto it = game.find(std::string(game_id) + "/" + std::string(language));
    return it == game.end() ? std::vector<hotword::HotwordEntry>{} : it->second;
  }
};

// 遊戲 (Traditional) folds to 游戏 (Simplified).
constexpr const char* kTraditional = "\xe9\x81\x8a\xe6\x88\xb2";
constexpr const char* kSimplified = "\xe6\xb8\xb8\xe6\x88\x8f";

TEST(QwenBiasingText, VocabularyTakesItsDisplayFormAndFoldsTraditionalOnlyForMandarin) {
  const std::vector<hotword::HotwordEntry> vocabulary = {entry(kTraditional), entry("phrase", "Shown")};
  struct Row {
    std::vector<std::string> languages;
    std::string expected;
  };
  // Folding needs "zh" in the list and neither "ja" nor "yue" beside it, since both of those write
  // characters that folding would change. A list without "zh" leaves the text alone too.
  const Row rows[] = {
      {{"zh", "en"}, std::string(kSimplified) + ",Shown"},
      {{"zh", "ja"}, std::string(kTraditional) + ",Shown"},
      {{"zh", "yue"}, std::string(kTraditional) + ",Shown"},
      {{"en"}, std::string(kTraditional) + ",Shown"},
  };
  for (const auto& r : rows) {
    // The manager is null while dictionaries are asked for, so this also shows that the vocabulary
    // works without one.
    EXPECT_EQ(qwen_biasing_text(nullptr, std::nullopt, r.languages, vocabulary, true), r.expected)
        << r.languages.size();
  }
}

TEST(QwenBiasingText, DictionaryClassesGameTermsAndDuplicates) {
  Dictionaries d;
  hotword::LanguageTerm marked{entry("Marked"), std::nullopt, true};
  hotword::LanguageTerm latin{entry("Latin"), std::nullopt, false};
  // Both "platform" terms are alike except for phrase and display form: "Steam" has no display
  // form and is left out, while "raw" has one and appears as "Discord".
  hotword::LanguageTerm dropped{entry("Steam"), "platform", false};
  hotword::LanguageTerm shown{entry("raw", "Discord"), "platform", false};
  d.terms["zh"] = {marked, latin, dropped, shown};
  // "Boss" scores 0.5 and still comes before "Latin" with 1, so the class decides the order before
  // the score does.
  d.game["g1/zh"] = {entry("Boss", std::nullopt, 0.5f), entry("Mine")};
  const std::vector<hotword::HotwordEntry> vocabulary = {entry("Mine")};

  // Vocabulary first (class 0), the game's terms (class 2), then class 1 ("Latin"), class 3 ("Marked",
  // a class 1 term the dictionary marks) and class 4 ("Discord"); "Steam" is left out and the game's
  // "Mine" repeats the vocabulary's.
  EXPECT_EQ(qwen_biasing_text(&d, "g1", {"zh"}, vocabulary, true), "Mine,Boss,Latin,Marked,Discord");
  // Without dictionaries neither dictionary nor game terms are read.
  d.dictionary_reads = 0;
  EXPECT_EQ(qwen_biasing_text(&d, "g1", {"zh"}, vocabulary, false), "Mine");
  // The text alone could not show this: terms that were read and then thrown away would give
  // "Mine" as well.
  EXPECT_EQ(d.dictionary_reads.load(), 0);
  // With no language and no game there is no key to look up, so the filled tables add nothing.
  EXPECT_EQ(qwen_biasing_text(&d, std::nullopt, {}, {}, true), "");
}

TEST(RefreshSessionSettings, ReadsTheManagerUnderItsSlotAndSkipsDictionariesWithoutVocabularyOrGaming) {
  auto rt = tier_test::make_runtime();
  hotword::HotwordManagerSlot slot;
  Settings settings;
  // Settings and slot are captured by reference, so each call sees the edits made since the last
  // one.
  auto run = [&](std::optional<std::string> game, bool gaming) {
    return rt->block_on(refresh_session_settings(settings, slot, std::move(game), gaming)).value();
  };
  EXPECT_EQ(run("g1", true), "");  // no manager

  auto d = std::make_shared<Dictionaries>();
  d->game["g1/en"] = {entry("Boss")};
  d->terms["en"] = {{entry("Term"), std::nullopt, false}};
  { *rt->block_on(slot.lock()).value() = d; }
  // This sets state outside the test's own objects, so it has to be undone at the end.
  set_qwen_languages({[](std::string_view c) { return c == "en"; }, [](std::string_view c) { return c == "en"; }});
  settings.languages.native = "en";
  settings.languages.desktop_language = "en";
  settings.languages.mic_language = "en";

  EXPECT_EQ(run("g1", false), "");  // gaming off, no vocabulary
  EXPECT_EQ(d->dictionary_reads.load(), 0);
  // apply_settings gives the same text for the same inputs.
  EXPECT_EQ(rt->block_on(apply_settings(settings, slot, std::string("g1"), true)).value(), run("g1", true));
  // The game's term precedes the dictionary's, in the class order of the test above.
  EXPECT_EQ(run("g1", true), "Boss,Term");
  d->vocabulary = {entry("Mine")};
  // "Term" stays out as well, so a vocabulary alone does not bring in the dictionary while gaming
  // is off.
  EXPECT_EQ(run("g1", false), "Mine");  // a game id without the gaming switch adds nothing
  // Clears the predicates for the tests that run after this one. A failed EXPECT does not leave
  // the function, so the reset is still reached.
  set_qwen_languages({});
}

}  // namespace
}  // namespace kavrel::session::tier
