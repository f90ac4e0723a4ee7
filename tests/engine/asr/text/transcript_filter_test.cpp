/*
 * Runs filter_transcript, spoken_text and the helpers is_periodic and compression_ratio over fixed
 * inputs and compares what comes back. filter_transcript yields the cleaned text, or nullopt when
 * a check rejects it, while spoken_text yields an empty string when nothing was said. Most cases
 * sit in tables whose rows run one after another in a loop and share no state. The last test feeds
 * long texts through the same filter, one that must pass and one that must not.
 */
#include "engine/asr/text/transcript_filter.h"

#include <gtest/gtest.h>

#include "core/text/white_space.h"

namespace {

using kavrel::asr::processing::compression_ratio;
using kavrel::asr::processing::filter_transcript;
using kavrel::asr::processing::is_periodic;
using kavrel::asr::processing::spoken_text;
using kavrel::asr::processing::TranscriptFilterSettings;

// One row of the table. An expected value of nullopt means the text is rejected, which differs
// from an empty string. The settings come last with a default, so a row names them only to leave
// the standard rules.
struct FilterCase {
  const char* name;
  std::string input;
  std::optional<std::string> expected;
  TranscriptFilterSettings settings = {};
};

std::string repeated(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

TranscriptFilterSettings single_char_rule() {
  TranscriptFilterSettings s;
  s.single_char_rule = true;
  return s;
}

TranscriptFilterSettings no_repetition_checks() {
  TranscriptFilterSettings s;
  s.repetition_checks = false;
  return s;
}

// Several rows sit right at a limit. "bcde" with 15 times "a" has a share of 15/19, about 0.79, so
// both rules let it pass. One more "a" makes 16/20, exactly 0.8, which the share rule still
// accepts, so only the run length rejects it. In "aacaadaaaa" 8 of 10 characters are "a" and it
// passes; with 9 of 10 it fails.
TEST(TranscriptFilter, KeepsCleansOrRejects) {
  const std::vector<FilterCase> cases = {
      {"three full stops", "...", std::nullopt},
      {"full-width marks only", "\uFF01\uFF1F", std::nullopt},
      {"blanks only", "  \t\u3000 ", std::nullopt},
      {"empty", "", std::nullopt},
      {"letter and full stop", "a.", "a"},
      {"plus sign is not punctuation", "+", "+"},
      {"run of 16 rejected", "aaaaaaaaaaaaaaaa", std::nullopt},
      {"run of exactly 15 passes", "bcdeaaaaaaaaaaaaaaa", "bcdeaaaaaaaaaaaaaaa"},
      {"run of 16 at a share of 0.8", "bcdeaaaaaaaaaaaaaaaa", std::nullopt},
      {"share of exactly 0.8 passes", "aacaadaaaa", "aacaadaaaa"},
      {"share of 0.9 rejected", "aacaaaaaaa", std::nullopt},
      {"run of three then another letter", "aaab", "aaab"},
      {"four runs of three", "aaa bbb ccc ddd", std::nullopt},
      {"three runs of three", "aaa, bbb, ccc now", "aaa, bbb, ccc now"},
      {"pair repeated five times", "abababababab", std::nullopt},
      {"triple repeated three times", "abcabcabc", std::nullopt},
      {"dominant share above 0.8", "aaxaaa", std::nullopt},
      {"five characters never by share", "aaaab", "aaaab"},
      {"compressible text", repeated("the cat sat on the mat, ", 8), std::nullopt},
      {"same text less repeated", repeated("the cat sat on the mat, ", 2), "the cat sat on the mat, the cat sat on the mat"},
      {"ordinary sentence", "  Hello there, how are you?  ", "Hello there, how are you?"},
      {"trailing ideographic full stop and comma", "\u4F60\u597D\uFF0C\u3002", "\u4F60\u597D"},
      {"trailing exclamation and question kept", "Nice shot!?", "Nice shot!?"},
      {"leading full-width comma and question mark", "\uFF0C?ok then", "ok then"},
      {"double blanks collapse", "a  b     c", "a b c"},
      {"strip leaves blanks to trim", ". hello .", "hello"},
      {"single ideograph kept", "\u597D", "\u597D", single_char_rule()},
      {"single digit kept", "7", "7", single_char_rule()},
      {"single Latin letter rejected", "x", std::nullopt, single_char_rule()},
      {"single Latin letter without the rule", "x", "x"},
      {"repetition checks off", "aaaaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaaa", no_repetition_checks()},
      {"mixed scripts", "GG \u52DD\u3063\u305F\uFF01", "GG \u52DD\u3063\u305F\uFF01"},
      {"invalid bytes are characters, not punctuation", "\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Both sides are optionals, so a wrong rejection and a wrong text fail alike. EXPECT_EQ lets
    // the remaining rows run after a failure.
    EXPECT_EQ(filter_transcript(c.input, c.settings), c.expected) << c.name;
  }
}

TEST(TranscriptFilter, SpokenTextLeavesOutWhatIsNotSpeech) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      // Captions alone: nothing was said.
      {"[Music]", ""},
      {" [BANG] ", ""},
      {"(BANG)", ""},
      {"[Musik]", ""},
      {"(upbeat music)", ""},
      {"*gunshot*", ""},
      {"(gunshot) (gunshot) (gunshot)", ""},
      {"- [Music] -", ""},
      {"\uFF08\u62CD\u624B\uFF09", ""},
      {"\u3010\u97F3\u697D\u3011", ""},
      // Music notes, with the lyrics they enclose or alone.
      {"\u266A\u266A", ""},
      {"\u266A la la la \u266A", ""},
      {"\u266B", ""},
      {"\u266C Thank you \u266C", ""},
      // Filler alone, in any case, with its punctuation, strung together.
      {"you", ""},
      {"You.", ""},
      {"the", ""},
      {"The.", ""},
      {"Thank you.", ""},
      {"Thank you. Thank you.", ""},
      {"Thanks for watching!", ""},
      {"uh", ""},
      {"Hmm.", ""},
      {"Hmmm...", ""},
      {"Uh, um.", ""},
      {"Mm-hmm.", ""},
      {"[Music] you", ""},
      // Captions inside speech go; the words and their punctuation stay.
      {"[Music] Enemy on the left", "Enemy on the left"},
      {"Enemy [gunshot] on the left.", "Enemy on the left."},
      {"Push now [BANG]!", "Push now!"},
      {"Go  [Music]   left", "Go left"},
      {"We need [backup [heavy] now] here", "We need here"},
      {"Reload (reloading sounds", "Reload"},
      {"\u266A Drop the bar \u266A near the red car", "near the red car"},
      {"[Musik] Los geht's", "Los geht's"},
      // Filler among other words is speech, and so is everything else.
      {"Thank you for the heal.", "Thank you for the heal."},
      {"You need to go left.", "You need to go left."},
      {"The bridge.", "The bridge."},
      {"I said uh go left", "I said uh go left"},
      {"Hm, is that you?", "Hm, is that you?"},
      {"You're welcome.", "You're welcome."},
      {"5 * 3 is 15", "5 * 3 is 15"},
      {"Danke.", "Danke."},
      {"\u4F60\u597D", "\u4F60\u597D"},
      {"  spaced   out  ", "spaced out"},
  };
  for (const Case& c : cases) EXPECT_EQ(spoken_text(c.input), c.expected) << c.input;
}

// The full stop is stripped before counting, so the first text has 2 characters and falls below 3,
// although it is 7 bytes long.
TEST(TranscriptFilter, MinCharsCountsCharactersOfTheCleanedText) {
  TranscriptFilterSettings s;
  s.min_chars = 3;
  EXPECT_EQ(filter_transcript("\u4F60\u597D.", s), std::nullopt);
  EXPECT_EQ(filter_transcript("\u4F60\u597D\u554A", s), "\u4F60\u597D\u554A");
  // With the minimum at 0 and the punctuation rule off, ".." is still stripped to nothing, but it
  // comes back as an empty string and not as nullopt.
  s.min_chars = 0;
  s.reject_punctuation_only = false;
  EXPECT_EQ(filter_transcript("..", s), "");
}

// The second argument is the period in characters. An incomplete block at the end is left out of
// the count, so the last "x" of the final text does not matter.
TEST(TranscriptFilter, PeriodicTexts) {
  EXPECT_TRUE(is_periodic(U"abcabcabcab", 3));       // 3 of 3 complete blocks
  EXPECT_FALSE(is_periodic(U"abcabcab", 3));         // shorter than three periods
  EXPECT_FALSE(is_periodic(U"abcabcxyzxyz", 3));     // 2 of 4
  EXPECT_FALSE(is_periodic(U"abcabcabcabcxyz", 3));  // 4 of 5 is not above 0.8
  EXPECT_TRUE(is_periodic(U"abcabcabcabcabcx", 3));  // 5 of 5
}

// The ratio is the original size over the compressed size, so higher means more repetitive. Empty
// text gives exactly 0.0.
TEST(TranscriptFilter, CompressionRatioOfGzipAtLevelSix) {
  EXPECT_EQ(compression_ratio(""), 0.0);
  // A short text grows under gzip (18 bytes of header and trailer).
  EXPECT_LT(compression_ratio("hello"), 1.0);
  const std::string long_text(1000, 'a');
  EXPECT_GT(compression_ratio(long_text), 2.4);
}

TEST(TranscriptFilter, HugeTextIsHandled) {
  // Pseudo-random letters without repeats: no check rejects them, however long.
  std::string text;
  // A fixed seed and unsigned arithmetic, which wraps by definition, give the same text on every
  // run.
  std::uint32_t x = 12345;
  for (int i = 0; i < 200'000; ++i) {
    x = x * 1103515245U + 12345U;
    const char c = (x >> 16) % 7 == 0 ? ' ' : static_cast<char>('a' + (x >> 16) % 26);
    // Skipping a character equal to the last one leaves no runs and no double blanks, so cleaning
    // can only shorten the ends. The empty check must come first, since back() on an empty string
    // is undefined.
    if (text.empty() || text.back() != c) text.push_back(c);
  }
  const auto kept = filter_transcript(text, {});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size(), kavrel::text::trim_white_space(text).size());
  EXPECT_EQ(filter_transcript(std::string(1'000'000, 'z'), {}), std::nullopt);
}

}  // namespace
