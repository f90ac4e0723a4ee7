// The language of short screen text, the classification of a line for the user, and the watch
// that says once when the screen is in the user's own language already.

#include "engine/ocr/chat/lang_mismatch.h"

#include <gtest/gtest.h>

#include <thread>

namespace kavrel::ocr {
namespace {

namespace cl = chat_language;
using Codes = std::vector<std::string>;

TEST(ChatLanguage, BaseCodes) {
  // Outer spaces go, case is folded and the code is cut at the first hyphen or underscore, so "
  // ZH_hant " gives "zh". Nothing is cut by length: "zhx" has no separator and stays whole.
  const std::pair<const char*, const char*> cases[] = {
      {" ZH_hant ", "zh"}, {"zh", "zh"}, {"zh-TW", "zh"}, {"zhx", "zhx"}, {"pt_BR", "pt"},
      {"en-US", "en"},     {"EN", "en"}, {"", ""},        {"  ", ""},
  };
  for (const auto& [code, base] : cases) EXPECT_EQ(cl::base_code(code), base) << code;
}

TEST(ChatLanguage, ShortTextGuess) {
  // The candidates can withhold an answer: two Han characters alone are taken for Chinese, but
  // with ja-JP among the candidates they could be Japanese too, so there is no guess. One kana in
  // the text settles it as Japanese. Han mixed with Latin letters gives no guess either.
  const struct {
    std::string text;
    Codes candidates;
    std::optional<std::string> guess;
  } cases[] = {
      // Scripts decide first.
      {"\uFF7A\uFF9D\uFF86\uFF81\uFF8A", {}, "ja"},
      {"\u3053\u3093\u306B\u3061\u306F\u4E16\u754C", {}, "ja"},
      {"\uC548\uB155\uD558\uC138\uC694", {"en"}, "ko"},
      {"\u4F60\u597D", {"en"}, "zh"},
      {"\u4F60\u597D", {"ja-JP"}, std::nullopt},
      {"\u4F60\u597D abc", {}, std::nullopt},
      // Chat words, whatever their case and punctuation.
      {"gg", {}, "en"},
      {"GG!!", {}, "en"},
      {"Thank you!", {}, "en"},
      {"well played", {}, "en"},
      {"lol", {}, std::nullopt},
      {"12345 !!!", {}, std::nullopt},
      {"", {}, std::nullopt},
      // Statistical identification: the identifier's own languages, then the chat languages.
      {"merhaba arkada\u015Flar nas\u0131ls\u0131n\u0131z", {}, "tr"},
      {"hej allihopa hur m\u00E5r ni", {}, "sv"},
      {"\u0417\u0434\u0440\u0430\u0432\u0435\u0439\u0442\u0435 \u043F\u0440\u0438\u044F\u0442\u0435\u043B\u0438 "
       "\u043A\u0430\u043A \u0441\u0442\u0435",
       {}, "bg"},
      {"bonjour tout le monde", {}, "fr"},
      {"where are you going now", {}, "en"},
      {"wir sehen uns morgen", {}, "de"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cl::guess_short_text_language(c.text, c.candidates), c.guess) << c.text;
    // The second answer comes from the cache and must be the same.
    EXPECT_EQ(cl::guess_short_text_language(c.text, c.candidates), c.guess) << c.text;
  }
}

TEST(ChatLanguage, LongTextsAreJudgedByTheirStart) {
  std::string text;
  while (text.size() < 2048) text += "where are you going now ";
  // The phrase has 24 bytes, so the loop stops at 86 * 24 = 2064 and this cuts the text to exactly
  // 2048.
  text.resize(2048);
  // The French starts only at byte 2548, behind 500 spaces, and must not change the answer.
  const std::string french = text + std::string(500, ' ') + "bonjour tout le monde, comment allez-vous ce soir";
  EXPECT_EQ(cl::guess_short_text_language(french, {}), "en");
}

// More distinct texts than the cache holds, guessed from several threads at once: every answer is
// the one a single thread gets.
TEST(ChatLanguage, GuessesFromManyThreadsAgree) {
  const char* const phrases[] = {"where are you going now", "bonjour tout le monde", "wir sehen uns morgen",
                                 "merhaba arkada\u015Flar nas\u0131ls\u0131n\u0131z"};
  std::vector<std::string> texts;
  std::vector<std::optional<std::string>> expected;
  for (int i = 0; i < 700; ++i) {
    // The number makes each of the 700 texts distinct, so none is answered from another's cache
    // entry.
    texts.push_back(std::string(phrases[i % 4]) + " " + std::to_string(i));
    // Filled before any thread starts; afterwards the threads only read both lists, so these need
    // no lock.
    expected.push_back(cl::guess_short_text_language(texts.back(), {}));
  }
  // One counter per thread: each writes only its own element, so the counting needs no lock or
  // atomic.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  // t is captured by value because the loop goes on changing it while the threads run. The lists
  // are captured by reference, which holds because the threads are joined before the lists go
  // away.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        // Thread 1 begins at text 101 and goes on to 108, 115 and so on, wrapping at 700. At the
        // same i the four threads ask for four different texts, so the cache is used in mixed
        // order.
        const std::size_t k = (i * 7 + static_cast<std::size_t>(t) * 101) % texts.size();
        if (cl::guess_short_text_language(texts[k], {}) != expected[k]) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  // The counters may be read only after the joins, and a std::thread destroyed while still
  // joinable ends the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  // Guards against an empty agreement: if every guess were missing, the comparison above would
  // pass too.
  EXPECT_EQ(expected[0], "en");
  EXPECT_EQ(expected[1], "fr");
}

TEST(ChatLanguage, LinesLanguage) {
  // The rows are judged together as one text, so a sentence broken over two rows still counts as
  // French.
  const std::vector<OcrLine> lines{{"bonjour tout", std::nullopt, 0.9F}, {"le monde", std::nullopt, 0.9F}};
  EXPECT_EQ(cl::guess_lines_language(lines, {}), "fr");
  // Here a missing guess is the word "auto", not an empty optional; no lines at all give the same.
  EXPECT_EQ(cl::guess_lines_language(std::vector<OcrLine>{{"lol", std::nullopt, 0.9F}}, {}), "auto");
  EXPECT_EQ(cl::guess_lines_language({}, {}), "auto");
}

TEST(ChatLanguage, DetectorCodes) {
  EXPECT_EQ(cl::detector_code("nob"), "nb");
  EXPECT_EQ(cl::detector_code("heb"), "he");
  EXPECT_EQ(cl::detector_code("tha"), "th");
  // eng and fra are valid three-letter codes and still get no answer, so an empty result does not
  // mean that the code is malformed.
  EXPECT_EQ(cl::detector_code("eng"), std::nullopt);
  EXPECT_EQ(cl::detector_code("fra"), std::nullopt);
  EXPECT_EQ(cl::detector_code(""), std::nullopt);
}

TEST(ChatLanguage, DetectLanguageTakesTheHintFirst) {
  // The hint wins even though the text is plainly English. The last argument is the number of
  // letters without the spaces: 5 + 3 + 3 + 5 + 3 = 19.
  EXPECT_EQ(cl::detect_language("sv", "where are you going now", 19), "sv");
  EXPECT_EQ(cl::detect_language(std::nullopt, "where are you going now", 19), "en");
  EXPECT_EQ(cl::detect_language(std::nullopt, "", 0), std::nullopt);
  EXPECT_EQ(cl::detect_language(std::nullopt, "qzx vbnm", 7), std::nullopt);
}

TEST(ChatLanguage, MixedHanAndLatin) {
  const struct {
    const char* text;
    const char* base;
    bool mixed;
  } cases[] = {
      {"gg \u4F60\u597D", "en", true},
      {"caf\u00E9 \u4F60\u597D", "zh", true},
      {"gg \u4F60\u597D", "ja", false},
      {"\u4F60\u597D", "zh", false},
      {"gg", "zh", false},
      {"gg \u4F60\u597D \u043F\u0440\u0438", "en", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cl::is_mixed_han_latin(c.text, c.base), c.mixed) << c.text << " " << c.base;
}

TEST(ChatLanguage, LineClasses) {
  using C = cl::LineClass;
  // The target is checked before the candidates: "hello" is outside {ko} as well, but with target
  // en it is TargetLanguage, and only without a target OutsideCandidates. An empty candidate list
  // puts nothing outside, fr-FR matches French by its base code, and a text without a guess, such
  // as "lol", is kept.
  const struct {
    std::string text;
    Codes candidates;
    std::string target;
    C cls;
  } cases[] = {
      {"hello", {"ko"}, "en", C::TargetLanguage},
      {"\uC548\uB155\uD558\uC138\uC694", {"ko"}, "en", C::Keep},
      {"gg \u4F60\u597D", {"ko"}, "en", C::NativeMixed},
      {"gg \u4F60\u597D", {"ja"}, "en", C::Keep},
      {"bonjour tout le monde", {"ko"}, "en", C::OutsideCandidates},
      {"bonjour tout le monde", {"fr-FR"}, "en", C::Keep},
      {"bonjour tout le monde", {}, "en", C::Keep},
      // Without a target (native text is translated too) nothing is the target language.
      {"hello", {"ko"}, "", C::OutsideCandidates},
      {"gg \u4F60\u597D", {"ko"}, "", C::Keep},
      {"lol", {"ko"}, "en", C::Keep},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cl::classify_line(c.text, c.candidates, c.target), c.cls) << c.text << " -> " << c.target;
}

TEST(ChatLanguage, RefreshText) {
  const std::vector<OcrLine> lines{{"a", std::nullopt, 0.5F}, {"b", std::nullopt, 1.0F}};
  std::string text = "old";
  float confidence = 0.1F;
  // Both outputs are replaced, not added to: the rows are joined with a line feed, and the
  // confidence is the mean, (0.5 + 1.0) / 2 = 0.75.
  cl::refresh_text(lines, text, confidence);
  EXPECT_EQ(text, "a\nb");
  EXPECT_FLOAT_EQ(confidence, 0.75F);
  // No rows must not lead to a division by zero: the old text is cleared and the confidence
  // becomes 0.
  cl::refresh_text({}, text, confidence);
  EXPECT_EQ(text, "");
  EXPECT_EQ(confidence, 0.0F);
}

TEST(LangMismatch, PrimarySubtag) {
  EXPECT_EQ(lang_mismatch::primary_subtag("ko-KR"), "ko");
  EXPECT_EQ(lang_mismatch::primary_subtag("PT_br"), "pt");
  // Unlike base_code, this does not trim: the leading space stays.
  EXPECT_EQ(lang_mismatch::primary_subtag(" en"), " en");
  EXPECT_EQ(lang_mismatch::primary_subtag(""), "");
}

// Feeds outcomes until the tracker gives a notice; the number of the outcome that gave it, or 0.
int fired_at(LangMismatchTracker& t, const std::vector<std::pair<const char*, const char*>>& outcomes) {
  // Stops at the first notice, so outcomes behind it are never fed. Counting from 1 leaves 0 free
  // to mean that no notice came.
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    if (t.observe(outcomes[i].first, outcomes[i].second)) return static_cast<int>(i + 1);
  return 0;
}

TEST(LangMismatch, FiresOnceWhenTheScreenIsInTheUsersLanguage) {
  const std::pair<const char*, const char*> same{"same_language", "en"};
  const std::pair<const char*, const char*> ok_ko{"ok", "ko-KR"};
  const std::pair<const char*, const char*> ok_fr{"ok", "fr"};
  const std::pair<const char*, const char*> failed{"mt_failed", "fr"};
  using Seq = std::vector<std::pair<const char*, const char*>>;
  // A notice needs six counted outcomes with at least 80 % same language. With one ok_fr in third
  // place, the fifth outcome has 4 of 5 but is too early, and the sixth fires with 5 of 6. With
  // two, the ninth has 7 of 9 (78 %) and the tenth fires with 8 of 10. One ok in the desktop's
  // language, ko-KR against ko, stops the notice for good. Failed outcomes count towards neither
  // number, so two of them move the notice from 6 to 8.
  const struct {
    const char* name;
    const char* desktop;
    Seq outcomes;
    int fires_at;
  } cases[] = {
      {"six same-language outcomes", "ko", Seq(8, same), 6},
      {"one agreeing outcome among them", "ko", Seq{same, same, ok_ko, same, same, same, same, same, same}, 0},
      {"the desktop speaks the user's language", "en-US", Seq(12, same), 0},
      {"no desktop language", "  ", Seq(12, same), 0},
      {"80 % same language", "ko", Seq{same, same, ok_fr, same, same, same}, 6},
      {"below 80 % until later", "ko", Seq{same, ok_fr, same, ok_fr, same, same, same, same, same, same}, 10},
      {"other outcomes are not counted", "ko", Seq{failed, failed, same, same, same, same, same, same}, 8},
      {"only the first twelve counted outcomes", "ko", Seq{ok_fr, ok_fr, ok_fr, ok_fr, ok_fr, ok_fr, ok_fr, ok_fr,
                                                           ok_fr, ok_fr, ok_fr, ok_fr, same, same, same, same, same,
                                                           same, same, same, same, same, same, same, same, same},
       0},
  };
  for (const auto& c : cases) {
    // A new tracker for each case, as counts and the fired state last for its lifetime.
    LangMismatchTracker t("en", c.desktop);
    EXPECT_EQ(fired_at(t, c.outcomes), c.fires_at) << c.name;
    // After the twelfth counted outcome the count stands still, which is why twelve ok_fr cannot
    // be outweighed by later ones.
    EXPECT_LE(t.observed(), LangMismatchTracker::kCountedOutcomes) << c.name;
  }
}

TEST(LangMismatch, NoticeAndAfter) {
  LangMismatchTracker t("en", "ko-KR");
  std::optional<MismatchNotice> notice;
  for (int i = 0; i < 6 && !notice; ++i) notice = t.observe("same_language", "en");
  ASSERT_TRUE(notice);
  // The desktop language appears as it was given, ko-KR, not cut to its primary part.
  EXPECT_EQ(*notice, (MismatchNotice{"ko-KR", "en", "en", "already_target", "s1", "screen", 6, 6}));
  EXPECT_TRUE(t.fired());
  // Once fired, further outcomes give nothing and are not counted either: the count below stays at
  // 6.
  EXPECT_FALSE(t.observe("same_language", "en"));
  EXPECT_EQ(t.observed(), 6U);
}

TEST(LangMismatch, WithoutDesktopOutcomesAreStillCounted) {
  LangMismatchTracker t("en", "");
  // An empty desktop code is kept as no desktop at all, so no notice can come, however many
  // outcomes agree.
  EXPECT_FALSE(t.desktop());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(t.observe("same_language", "en"));
  EXPECT_FALSE(t.observe("ok", "en"));
  EXPECT_FALSE(t.observe("unloaded", "en"));
  // Three same_language and one ok make 4; "unloaded" is not counted. The ok in en does not raise
  // agreed, because there is no desktop language to compare it with.
  EXPECT_EQ(t.observed(), 4U);
  EXPECT_EQ(t.same_language(), 3U);
  EXPECT_EQ(t.agreed(), 0U);
}

}  // namespace
}  // namespace kavrel::ocr
