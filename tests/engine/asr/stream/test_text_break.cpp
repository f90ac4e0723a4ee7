/*
 * Checks where an over-long text is cut. The limit counts characters while the result is a byte
 * offset, and an empty result means that no cut is made.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/asr/stream/text_break.h"

namespace kavrel::asr::stream::text_break {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TextBreak, FindsTheCutPoint) {
  const std::string ja40 = repeat("\xE3\x81\x82", 40);  // 40 x U+3042, no punctuation
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::optional<std::string_view> lang;
    std::optional<std::size_t> cut;
  };
  // A clause mark stays with the text before the cut: the ideographic full stop ends at byte 6,
  // though the limit of 3 characters would reach 9. White space is left after the cut, hence 3 for
  // "abc def". Where the limit itself decides, 20 kana of three bytes each give 60.
  const Case cases[] = {
      {"after the last clause mark", "Hello, world again", 12, "en", 6},
      {"clause mark beyond the limit is ignored", "Hello world, again", 8, "en", 5},
      {"unspaced language at the limit", ja40, 20, "ja", 60},
      {"region suffix is not unspaced; no space: the limit", ja40, 20, "ja-JP", 60},
      {"exactly max characters: before the space", "abc def", 7, "en", 3},
      {"shorter than max", "abc", 4, "en", std::nullopt},
      {"empty", "", 0, "zh", std::nullopt},
      {"max 0, unspaced", "abc", 0, "zh", 0},
      {"max 0, spaced", "abc", 0, "en", std::nullopt},
      {"no language, no space", "abcdefgh", 4, std::nullopt, 4},
      {"ideographic full stop", "\xE4\xBD\xA0\xE3\x80\x82\xE5\xA5\xBD\xE5\x90\x97", 3, "zh", 6},
      {"no-break space counts as white space", "ab\xC2\xA0" "cdef", 5, "en", 2},
      {"Arabic comma", "\xD8\xA8\xD8\x8C\xD8\xA8\xD8\xA8", 3, "ar", 4},
  };
  for (const auto& c : cases) {
    // Comparing optionals keeps a cut at 0 apart from no cut at all; the two max 0 cases differ in
    // just that.
    EXPECT_EQ(find_break(c.text, c.max, c.lang), c.cut) << c.name;
  }
}

TEST(TextBreak, UnspacedLanguagesAreMatchedExactly) {
  for (const char* code : {"zh", "ja", "th", "km", "lo", "my", "yue"}) EXPECT_TRUE(is_unspaced_language(code)) << code;
  for (const char* code : {"ZH", "zh-CN", "ko", "en", ""}) EXPECT_FALSE(is_unspaced_language(code)) << code;
}

}  // namespace
}  // namespace kavrel::asr::stream::text_break
