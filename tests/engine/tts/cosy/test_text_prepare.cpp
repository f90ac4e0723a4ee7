// The text front end: numbers in Chinese and English words, the normalisation of Chinese text
// (spaces, symbols, brackets, repeated clauses, trailing commas), cutting into pieces with both
// length measures, the cut near the middle, the built-in prompts, and long or broken input.

#include "engine/tts/cosy/text_prepare.h"

#include <gtest/gtest.h>

namespace kavrel::tts::cosy::text {
namespace {

// A measure that counts words, as a tokenizer roughly would.
std::size_t words(std::string_view s) {
  std::size_t n = 0;
  bool in_word = false;
  for (const char c : s) {
    const bool blank = c == ' ';
    if (!blank && !in_word) ++n;
    in_word = !blank;
  }
  return n;
}

TEST(TextPrepare, NumbersAreSpelledInChineseAndEnglish) {
  const struct {
    std::string_view digits;
    bool chinese;
    std::string_view words;
  } cases[] = {
      {"0", true, "零"},           {"7", true, "七"},           {"10", true, "十"},
      {"16", true, "十六"},        {"20", true, "二十"},        {"100", true, "一百"},
      {"110", true, "一百一十"},   {"200", true, "两百"},       {"1001", true, "一千零一"},
      {"1010", true, "一千零一十"}, {"2024", true, "两千零二十四"}, {"2222", true, "两千两百二十二"},
      {"12345", true, "一二三四五"}, {"007", true, "零零七"},      {"0", false, "zero"},
      {"42", false, "forty-two"},  {"100", false, "one hundred"}, {"105", false, "one hundred and five"},
      {"342", false, "three hundred and forty-two"},
      {"1005", false, "one thousand, five"},
      {"2000001", false, "two million, one"},
      {"1000000", false, "one million"},
      {"999999999999", false,
       "nine hundred and ninety-nine billion, nine hundred and ninety-nine million, nine hundred and ninety-nine "
       "thousand, nine hundred and ninety-nine"},
      {"1234567890123", false, "one two three four five six seven eight nine zero one two three"},
      {"007", false, "zero zero seven"},
      {"19", false, "nineteen"},
      {"90", false, "ninety"},
  };
  for (const auto& c : cases) EXPECT_EQ(spell_number(c.digits, c.chinese), c.words) << c.digits;
  EXPECT_EQ(en_under_thousand(0), "");
  EXPECT_EQ(spell_digit_runs("v2.5 costs 3", false), "vtwo.five costs three");
}

TEST(TextPrepare, NormalizeRewritesChineseTextAndOnlyNumbersElsewhere) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"  我有3个苹果 ", "我有三个苹果"},
      {"2024年", "两千零二十四年"},
      {"编号12345", "编号一二三四五"},
      {"好的，好的，好的", "好的好的好的"},
      {"好的，知道，好的", "好的，知道，好的"},
      {"哈哈，哈哈", "哈哈哈哈"},
      {"走，走，走", "走走走"},
      {"一二三四五，一二三四五", "一二三四五，一二三四五"},  // five characters are not merged
      {"我们走吧，", "我们走吧。"},
      {"我们走吧，、,", "我们走吧。"},
      {"用 a  b 和 c d", "用ab和c d"},  // two spaces between ASCII both go; one stays
      {"你 好\n世界", "你好世界"},
      {"面积5m²和3m³", "面积五m平方和三m立方"},
      {"版本3.5（新）【测试】`x`", "版本三。五新测试x"},
      {"好——的", "好 的"},
      {"a - b 中", "a，b中"},
      {"007 agent", "zero zero seven agent"},
      {"Hello world", "Hello world"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.out) << c.in;
  EXPECT_EQ(normalize("，，"), "，，");  // no ideograph: only numbers change
}

TEST(TextPrepare, PiecesFollowTheMarksAndTheLimits) {
  const struct {
    std::string_view text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"  ", {}},
      {"。。。", {}},
      {"?!...", {}},
      {"Hello world", {"Hello world."}},
      {"我有3个苹果", {"我有三个苹果。"}},
      {"Really?! Yes...", {"Really? Yes."}},
      {"He said \"go.\" Then left", {"He said \"go.\" Then left."}},
      {"你好。世界！", {"你好。世界！"}},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare_sentences(c.text, words), c.pieces) << c.text;

  // 40 ideographs with no mark stay one piece of 41 characters, over the limit of 30.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "字";
  const auto one = prepare_sentences(forty, words);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], forty + "。");
}

TEST(TextPrepare, LongTextIsCutIntoChunksAndClauses) {
  // Sentences of 12 characters: two fit the limit of 30, a third would not, and 24 > 20 flushes;
  // the last sentence (12, not below the tail size 10) stays a piece of its own.
  const std::string s = "今天我们一起去公园散步。";
  const auto pieces = prepare_sentences(s + s + s + s + s, words);
  EXPECT_EQ(pieces, (std::vector<std::string>{s + s, s + s, s}));

  // A tail below 10 characters joins the last chunk, even past the limit.
  const std::string s14 = "今天我们一起去公园里散步吧。";
  const auto tail = prepare_sentences(s14 + s14 + "好的好的。", words);
  EXPECT_EQ(tail, (std::vector<std::string>{s14 + s14 + "好的好的。"}));

  // English measured by words: a 30-word sentence with commas is cut at commas into pieces of at
  // most 24 words.
  std::string clause = "one two three four five six seven eight nine ten,";
  const auto english = prepare_sentences(clause + " " + clause + " " + clause + " end", words);
  ASSERT_EQ(english.size(), 2u);
  EXPECT_EQ(words(english[0]), 20u);
  EXPECT_EQ(english[1], " " + clause + " end.");
}

TEST(TextPrepare, SplitInTwoCutsNearTheMiddle) {
  const struct {
    std::string_view text;
    std::optional<std::pair<std::string, std::string>> halves;
  } cases[] = {
      {"你好，世界", std::pair{std::string{"你好，"}, std::string{"世界"}}},
      {"abc", std::nullopt},
      {"ab", std::nullopt},
      {",abc,", std::nullopt},
      {"one two three four", std::pair{std::string{"one two"}, std::string{"three four"}}},
      {"a, b c d e f g", std::pair{std::string{"a,"}, std::string{"b c d e f g"}}},  // a mark beats a space
      {"x y", std::pair{std::string{"x"}, std::string{"y"}}},
      {"a；b：c", std::pair{std::string{"a；"}, std::string{"b：c"}}},  // equal distance: the earlier
      {"!! ,, ??", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_in_two(c.text), c.halves) << c.text;
}

TEST(TextPrepare, BuiltinPromptsByLanguage) {
  const struct {
    std::string_view code;
    std::optional<std::string_view> prompt;
    bool chinese;
  } cases[] = {
      {"zh", "zh", true},    {"zh-TW", "zh", true}, {"zh_Hant", "zh", true}, {"EN-us", "en", false},
      {"ja", "ja", false},   {"ko_KR", "ko", false}, {"yue", std::nullopt, false},
      {"fr", std::nullopt, false}, {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto [prompt, chinese] = builtin_prompt(c.code);
    EXPECT_EQ(chinese, c.chinese) << c.code;
    ASSERT_EQ(prompt.has_value(), c.prompt.has_value()) << c.code;
    if (prompt) {
      EXPECT_EQ(prompt->code, *c.prompt);
    }
  }
  const auto ja = builtin_prompt("ja").first;
  EXPECT_EQ(ja->min_text_tokens, 5u);
  EXPECT_EQ(ja->max_text_tokens, std::numeric_limits<std::size_t>::max());
  const auto voice = builtin_prompt("en").first->to_voice_prompt();
  EXPECT_EQ(voice.text, "The weather is nice today, so let's go for a walk this afternoon.");
  EXPECT_EQ(voice.language, "en");
  ASSERT_GE(voice.tokens.size(), 5u);
  EXPECT_EQ(voice.tokens[0], 2085u);
  for (const auto code : {"zh", "en", "ja", "ko"}) {
    const auto prompt = builtin_prompt(code).first;
    ASSERT_TRUE(prompt.has_value());
    for (const auto t : prompt->tokens) EXPECT_LE(t, 6560u);
  }
}

TEST(TextPrepare, LongAndBrokenInputStaysLinearAndInBounds) {
  std::string big;
  while (big.size() < 300000) big += "这是一个很长的句子，里面有123个数字。";
  const auto pieces = prepare_sentences(big, words);
  EXPECT_GT(pieces.size(), 1000u);
  for (const auto& p : pieces) EXPECT_LE(p.size(), 3u * 60u);

  std::string english;
  while (english.size() < 100000) english += "word ";
  EXPECT_FALSE(prepare_sentences(english, words).empty());

  // Malformed UTF-8 reads as replacement characters, nothing is read past the text.
  const std::string broken = "abc\xE4\xBD 12\xFF";
  EXPECT_EQ(normalize(broken), "abc\xEF\xBF\xBD\xEF\xBF\xBD twelve\xEF\xBF\xBD");
  EXPECT_FALSE(split_in_two("\xE4\xBD").has_value());
}

}  // namespace
}  // namespace kavrel::tts::cosy::text
