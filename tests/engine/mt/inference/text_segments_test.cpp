// The translation model's source texts: white space collapsed, and long texts
// cut into segments near a byte limit.

#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mt/inference/encoder_decoder.h"
#include "engine/mt/inference/text_segments.h"

namespace kavrel::mt::encdec {
namespace {

// `n` bytes of one word ("a…a"), optionally ending with `end` in place of its last byte.
std::string word(std::size_t n, char end = 'a') {
  std::string w(n, 'a');
  if (n > 0) w.back() = end;
  return w;
}

std::vector<std::size_t> sizes(const std::vector<std::string>& segments) {
  std::vector<std::size_t> out;
  for (const auto& s : segments) out.push_back(s.size());
  return out;
}

TEST(NormalizeWhitespace, CollapsesEveryUnicodeWhiteSpaceRunAndTrimsBothEnds) {
  const std::pair<std::string, std::string> rows[] = {
      {"  a\r\n\tb   c  ", "a b c"},
      {" \t\u3000\u00A0\u2028 ", ""},
      {"", ""},
      {"x\u0085y\u202Fz\u205F\u1680w", "x y z w"},
      {"日本\u3000語。", "日本 語。"},
      // Bytes that are not UTF-8 are kept as they are, and are not white space.
      {"a \xFF\xFE b", "a \xFF\xFE b"},
      // U+200B (zero width space) is not White_Space.
      {"a\u200Bb", "a\u200Bb"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(normalize_whitespace(in), out) << in;
}

TEST(SplitLongText, ShortTextsAndEmptyText) {
  EXPECT_TRUE(split_long_text("", 200).empty());
  EXPECT_EQ(split_long_text("hello world", 200), std::vector<std::string>{"hello world"});
  const std::string exactly = word(99) + " " + word(100);
  EXPECT_EQ(split_long_text(exactly, 200), std::vector<std::string>{exactly});
}

TEST(SplitLongText, SentenceEndClosesASegmentOnlyPastHalfTheLimit) {
  // A sentence ending with "." after 120 bytes closes a segment there.
  const std::string early = word(59) + " " + word(60, '.');  // 120 bytes
  const std::string tail = word(60) + " " + word(60);        // 121 bytes
  EXPECT_EQ(sizes(split_long_text(early + " " + tail, 200)), (std::vector<std::size_t>{120, 121}));

  // The same sentence ending after 80 bytes does not: words are added until the
  // next one would pass 200 bytes.
  const std::string short_sentence = word(39) + " " + word(40, '.');  // 80 bytes
  const std::string text = short_sentence + " " + word(60) + " " + word(58) + " " + word(70);
  // 80 + 1 + 60 + 1 + 58 = 200; the 70-byte word starts the next segment, and
  // being shorter than limit / 4 is not the case (70 >= 50), so it stays apart.
  EXPECT_EQ(sizes(split_long_text(text, 200)), (std::vector<std::size_t>{200, 70}));

  // Full-width and ideographic sentence ends count; the thresholds are bytes.
  std::string cjk;
  for (int i = 0; i < 33; ++i) cjk += "字";  // 99 bytes
  const std::string zh = cjk + "。" + " " + word(120);
  EXPECT_EQ(sizes(split_long_text(zh, 200)), (std::vector<std::size_t>{102, 120}));
  const std::string zh_bang = cjk + "！" + " " + word(120);
  EXPECT_EQ(sizes(split_long_text(zh_bang, 200)), (std::vector<std::size_t>{102, 120}));
  // A comma is no sentence end.
  const std::string zh_comma = cjk + "，" + " " + word(90);
  EXPECT_EQ(sizes(split_long_text(zh_comma, 200)), (std::vector<std::size_t>{193}));
}

TEST(SplitLongText, ShortSegmentsMergeIntoTheirNeighbours) {
  // Pass 1 gives 180, 30 and 190 bytes: the 30-byte one joins the first.
  const std::string text = word(180) + " " + word(30) + " " + word(190);
  const auto got = split_long_text(text, 200);
  EXPECT_EQ(sizes(got), (std::vector<std::size_t>{211, 190}));
  EXPECT_EQ(got[0], word(180) + " " + word(30));

  // A short first segment takes the next one too, and a merged pair may exceed the limit.
  EXPECT_EQ(sizes(split_long_text(word(20) + " " + word(190) + " " + word(190), 200)),
            (std::vector<std::size_t>{211, 190}));
}

TEST(SplitLongText, ALongWordStandsAloneAndStaysWholeUpToTwiceTheLimit) {
  const std::string text = word(100) + " " + word(300) + " " + word(100);
  EXPECT_EQ(sizes(split_long_text(text, 200)), (std::vector<std::size_t>{100, 300, 100}));
  // One segment of 400 bytes is not cut; 401 bytes are, and the one-character
  // last piece joins its neighbour behind a space.
  EXPECT_EQ(sizes(split_long_text(word(400), 200)), (std::vector<std::size_t>{400}));
  EXPECT_EQ(sizes(split_long_text(word(401), 200)), (std::vector<std::size_t>{200, 202}));
}

TEST(SplitLongText, OneOversizedSegmentIsCutByCharactersAtTheLastCutCharacter) {
  // 700 bytes with no white space and no sentence end: one word, cut into
  // pieces of at most 200 characters, each ending after a comma found among
  // its last 20 characters.
  std::string text;
  for (int i = 0; i < 70; ++i) text += (i % 19 == 18) ? "abcdefgh,x" : "abcdefghij";
  ASSERT_EQ(text.size(), 700u);
  const auto pieces = split_long_text(text, 200);
  ASSERT_GE(pieces.size(), 4u);
  EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), std::string()), text);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_LE(pieces[i].size(), 200u) << i;
    EXPECT_EQ(pieces[i].back(), ',') << i;
  }
  // Commas every 190 characters: the first piece ends at the comma of byte 189 (its 189th character).
  EXPECT_EQ(pieces[0].size(), 189u);

  // Without any cut character the pieces are exactly 200 characters.
  EXPECT_EQ(sizes(split_long_text(word(700), 200)), (std::vector<std::size_t>{200, 200, 200, 100}));

  // Multi-byte characters: a piece is 200 characters, 600 bytes of CJK text,
  // and ends after the "。" that lies within its last 20 characters.
  std::string cjk;
  for (int i = 0; i < 450; ++i) cjk += (i == 189) ? "。" : "字";
  const auto cjk_pieces = split_long_text(cjk, 200);
  ASSERT_EQ(cjk_pieces.size(), 3u);
  EXPECT_EQ(cjk_pieces[0].size(), 190u * 3);
  EXPECT_TRUE(cjk_pieces[0].ends_with("。"));
  EXPECT_EQ(cjk_pieces[1].size(), 200u * 3);
  EXPECT_EQ(cjk_pieces[2].size(), 60u * 3);
}

TEST(SplitLongText, ACommaBeyondTheLookBackIsNotUsed) {
  // The comma lies 21 characters before the end of the first window.
  std::string text = word(179) + "," + word(300);
  const auto pieces = split_long_text(text, 200);
  EXPECT_EQ(pieces[0].size(), 200u);
  // One character nearer and it is used.
  text = word(180) + "," + word(300);
  EXPECT_EQ(split_long_text(text, 200)[0].size(), 181u);
}

TEST(SplitLongText, ZeroLimitStillEnds) {
  const auto pieces = split_long_text("abc", 0);
  EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), std::string(), [](std::string a, const std::string& b) {
              return a.empty() ? b : a + " " + b;
            }),
            "a b c");
}

}  // namespace
}  // namespace kavrel::mt::encdec
