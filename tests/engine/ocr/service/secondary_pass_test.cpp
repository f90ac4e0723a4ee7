// The Korean and Cyrillic secondary passes: which lines they look at again, when
// a reading replaces the main one, what continuous reads learn, and throttling.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ocr/service/secondary_pass.h"

namespace kavrel::ocr {
namespace {

// A line whose crop makes `fill` of `text` the wished value (crop height 20).
PassLine line_with_fill(const std::string& text, float confidence, float wished_fill) {
  // Runs the width estimate backwards. For 18 Latin letters, 9 wide, and a fill of 0.9 the
  // expected width is 10, and the crop becomes (10 + 1.5) x 20 = 230 pixels wide. Rounding to
  // whole pixels makes the fill approximate for other values.
  const float expected = service::text_width(text) / wished_fill;
  return PassLine{TextScore{text, confidence}, static_cast<std::uint32_t>(std::lround((expected + 1.5F) * 20)), 20};
}

// Hands out fixed readings and counts its calls.
struct Reader {
  // A line index past the end counts as an empty reading.
  std::vector<std::optional<TextScore>> readings;  // by line index
  std::vector<std::vector<std::size_t>> calls = {};
  std::optional<std::string> fail = std::nullopt;
  // The returned function points back to this object, so the Reader must outlive it. A call is
  // recorded before the failure is returned, so failed calls are counted too.
  PassReader fn() {
    return [this](std::span<const std::size_t> idx) -> std::expected<std::vector<std::optional<TextScore>>, std::string> {
      calls.emplace_back(idx.begin(), idx.end());
      if (fail) return std::unexpected(*fail);
      std::vector<std::optional<TextScore>> out;
      for (std::size_t i : idx) out.push_back(i < readings.size() ? readings[i] : std::nullopt);
      return out;
    };
  }
};

// Index list for the tests that look at a single line.
const std::vector<std::size_t> kFirst{0};

// The keys keep letters and digits of any script and drop spaces, punctuation and bytes that are
// not valid UTF-8.
TEST(SecondaryPassText, KeysWidthsAndScripts) {
  const struct {
    const char* text;
    const char* key;
  } keys[] = {
      {"Hello World, again! 42", "HelloWorldagain42"},
      {"x\u00B2 \u00AA \u00B0 \uFF11\uFF12", "x\u00B2\u00AA\uFF11\uFF12"},  // superscript two, ordinal kept; degree dropped
      {"Привет, мир", "Приветмир"},
      {"\xff-", ""},
  };
  for (const auto& k : keys) EXPECT_EQ(service::alphanumeric_key(k.text), k.key) << k.text;
  // Latin letters count half, Hangul and Han characters one, and spaces nothing: "ab c" is 3 x 0.5
  // = 1.5.
  EXPECT_FLOAT_EQ(service::text_width("ab c"), 1.5F);
  EXPECT_FLOAT_EQ(service::text_width("한국 語x"), 3.5F);
  // Width over height less 1.5: 100 / 20 - 1.5 = 3.5. A height of 0 is taken as 1, and the result
  // does not drop below 0.5, where 10 / 20 - 1.5 would be negative.
  EXPECT_FLOAT_EQ(service::expected_width(100, 20), 3.5F);
  EXPECT_FLOAT_EQ(service::expected_width(20, 0), 18.5F);
  EXPECT_FLOAT_EQ(service::expected_width(10, 20), 0.5F);
  // Ten letters are 5 wide against an expected 3.5, and the ratio is capped at 1.
  EXPECT_FLOAT_EQ(service::fill("abcdefghij", 100, 20), 1.0F);
  EXPECT_TRUE(service::has_cjk("こんにちは"));
  EXPECT_TRUE(service::has_cjk("ｱ"));
  // Hangul does not count as CJK here, while half-width kana does.
  EXPECT_FALSE(service::has_cjk("안녕하세요"));
}

// Start and end are shares of the width. The start is rounded down and the end up, then both are
// held inside the crop with at least one column between them: 0.98 and 0.99 of 10 give 9.8 and
// 9.9, so columns 9 to 10. A reversed pair such as 0.3 and 0.2 also keeps one column.
TEST(SecondaryPassText, PieceColumns) {
  const struct {
    float start, end;
    std::uint32_t width, x0, x1;
  } cases[] = {
      {0.98F, 0.99F, 10, 9, 10},  // column 9 alone
      {0.0F, 1.0F, 10, 0, 10},   {0.25F, 0.5F, 8, 2, 4},  {-0.5F, 0.05F, 10, 0, 1},
      {0.5F, 0.5F, 10, 5, 6},    // never empty
      {1.2F, 1.5F, 10, 9, 10},   {0.3F, 0.2F, 10, 3, 4},  {0.0F, 1.0F, 1, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service::piece_columns(c.start, c.end, c.width), std::make_pair(c.x0, c.x1))
        << c.start << " " << c.end << " " << c.width;
}

// Each case tells apart two decisions: whether the line is read again at all, and whether that
// reading then replaces the main text. In the CJK case the bar is 0.8 x 1 - 0.05 = 0.75, so a
// reading at 0.76 wins although it scores below the main one.
TEST(KoreanPass, CandidatesAndAcceptance) {
  const std::string clean = "abcdefghijklmnopqr";  // 9 wide
  const struct {
    const char* what;
    PassLine line;
    std::optional<TextScore> reading;
    bool continuous;
    bool want_read;
    bool want_replaced;
  } cases[] = {
      {"clean English line, pass inactive", line_with_fill(clean, 0.95F, 0.9F), TextScore{"x", 1}, true, false, false},
      {"clean English line, one-off read treats the pass as active", line_with_fill(clean, 0.95F, 0.7F),
       std::nullopt, false, true, false},
      {"double space inside", line_with_fill("abcdefgh  ijklmnopqr", 0.95F, 0.9F), std::nullopt, true, true, false},
      {"low confidence", line_with_fill(clean, 0.5F, 0.9F), std::nullopt, true, true, false},
      {"kana at high confidence", line_with_fill("こんにちは", 0.99F, 0.9F), std::nullopt, true, true, false},
      // Latin line: the reading must beat c * fill + 0.1.
      // Main 0.6 x 0.9 + 0.1 = 0.64; the reading fills the crop (fill 1).
      {"Latin, reading better by less than 0.1", line_with_fill(clean, 0.6F, 0.9F),
       TextScore{"안녕하세요안녕하세요", 0.63F}, true, true, false},
      {"Latin, reading better by more than 0.1", line_with_fill(clean, 0.6F, 0.9F),
       TextScore{"안녕하세요안녕하세요", 0.66F}, true, true, true},
      // CJK main text: the reading only needs c * fill - 0.05.
      {"CJK, reading slightly worse", line_with_fill("日本語日本語日本語日", 0.8F, 1.0F),
       TextScore{"한국어한국어한국어한", 0.76F}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New passes for each case, so keys learned or misses counted in one case cannot change the
    // next.
    SecondaryPasses passes;
    Reader reader{{c.reading}};
    const std::vector<PassLine> lines{c.line};
    const auto replaced = passes.korean(lines, kFirst, c.continuous, true, reader.fn());
    // An empty reading can never replace a line, so the cases without one test only the choice of
    // candidates.
    EXPECT_EQ(!reader.calls.empty(), c.want_read);
    EXPECT_EQ(!replaced.empty(), c.want_replaced);
    if (c.want_replaced) {
      // A replacement is a pair of line index and new reading.
      EXPECT_EQ(replaced[0].first, 0U);
      EXPECT_EQ(replaced[0].second, *c.reading);
    }
  }
}

// Kana makes a line a candidate even at high confidence, so without learning it would be read
// again on each frame. The empty reading settles it: the key is stored, and the miss counter that
// leads to throttling stays at 0.
TEST(KoreanPass, EmptyReadingOfKanaIsLearnedWithoutAMiss) {
  SecondaryPasses passes;
  Reader reader{{std::nullopt}};
  const std::vector<PassLine> lines{line_with_fill("こんにちは", 0.99F, 0.9F)};
  EXPECT_TRUE(passes.korean(lines, kFirst, true, true, reader.fn()).empty());
  auto state = passes.snapshot();
  EXPECT_TRUE(state.korean_keys.contains("こんにちは"));
  EXPECT_EQ(state.korean_probe.misses, 0U);
  // The learned line is no candidate next time: the reader is not called again.
  EXPECT_TRUE(passes.korean(lines, kFirst, true, true, reader.fn()).empty());
  EXPECT_EQ(reader.calls.size(), 1U);
  // A one-off read neither looks the key up nor learns.
  passes.korean(lines, kFirst, false, true, reader.fn());
  // The second call shows that the one-off read went ahead although the key was already stored.
  EXPECT_EQ(reader.calls.size(), 2U);
}

TEST(KoreanPass, ThrottledAfterThreeMissesUntilAReplacement) {
  SecondaryPasses passes;
  Reader reader;
  // Each frame a different low-confidence line, so no key is learned away; readings lose.
  std::vector<std::size_t> read_frames;
  // The main score is 0.5 x 0.9, so a reading has to beat 0.55, and 0.01 is a miss each time.
  // Three misses start the throttling.
  for (int frame = 1; frame <= 25; ++frame) {
    const std::string text = "line" + std::to_string(frame) + "abcdefghij";
    reader.readings = {TextScore{"x", 0.01F}};
    const std::vector<PassLine> lines{line_with_fill(text, 0.5F, 0.9F)};
    const auto before = reader.calls.size();
    passes.korean(lines, kFirst, true, true, reader.fn());
    if (reader.calls.size() > before) read_frames.push_back(std::size_t(frame));
  }
  // Judged on frames 1 to 3; then every tenth frame after.
  EXPECT_EQ(read_frames, (std::vector<std::size_t>{1, 2, 3, 13, 23}));

  // One replacement makes the pass active for good: it runs on every following frame.
  reader.readings = {TextScore{"안녕하세요안녕하세요안녕하세요", 1.0F}};
  // The pass is still throttled, so most of these frames are skipped. After frame 23 the next read
  // falls on frame 33, within the 15 frames allowed, and the winning reading there sets the misses
  // to 0 and ends the loop.
  for (int frame = 26; frame <= 40 && passes.snapshot().korean_probe.misses != 0; ++frame) {
    const std::vector<PassLine> lines{line_with_fill("abcdefghij" + std::to_string(frame), 0.5F, 0.9F)};
    passes.korean(lines, kFirst, true, true, reader.fn());
  }
  // The checks below mean something only if the pass really became active, so the test stops here
  // otherwise.
  ASSERT_TRUE(passes.snapshot().korean_probe.active);
  reader.readings = {TextScore{"x", 0.01F}};
  // Five losing readings in a row are more than the three that throttled the pass before, yet each
  // frame is still read.
  for (int frame = 0; frame < 5; ++frame) {
    const auto before = reader.calls.size();
    const std::vector<PassLine> lines{line_with_fill("again" + std::to_string(frame) + "abcdefghij", 0.5F, 0.9F)};
    passes.korean(lines, kFirst, true, true, reader.fn());
    EXPECT_EQ(reader.calls.size(), before + 1);
  }
}

// The first call reaches the reader and gets its error; the second says there is no model and must
// not reach it, so the count stays at 1.
TEST(KoreanPass, ReaderFailureOrMissingModelChangesNothing) {
  SecondaryPasses passes;
  Reader reader;
  reader.fail = "Korean recognition model missing";
  const std::vector<PassLine> lines{line_with_fill("abcdefghij", 0.5F, 0.9F)};
  EXPECT_TRUE(passes.korean(lines, kFirst, true, true, reader.fn()).empty());
  EXPECT_TRUE(passes.korean(lines, kFirst, true, false, reader.fn()).empty());
  EXPECT_EQ(reader.calls.size(), 1U);
  const auto state = passes.snapshot();
  // A failed read says nothing about the line. Learning its key or counting a miss would keep the
  // line from being read once the reader works again.
  EXPECT_TRUE(state.korean_keys.empty());
  EXPECT_EQ(state.korean_probe.misses, 0U);
}

// With 2 Cyrillic letters of 10 the reading is refused even at full confidence, and the line is
// learned. With 4 of 10 the score decides, and a reading that loses on score leaves the key
// unlearned, so the line can be tried again. A reading without letters is treated like one in the
// wrong script.
TEST(CyrillicPass, ScriptShareDecidesBeforeTheScore) {
  const struct {
    const char* what;
    const char* reading;
    float reading_confidence;
    bool want_replaced;
    bool want_learned;
  } cases[] = {
      {"2 Cyrillic letters of 10", "абcdefghij", 1.0F, false, true},
      {"4 Cyrillic letters of 10, better score", "абвгefghij", 1.0F, true, false},
      {"4 Cyrillic letters of 10, worse score", "абвгefghij", 0.3F, false, false},
      {"no letter at all", "12345 678", 1.0F, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SecondaryPasses passes;
    Reader reader{{TextScore{c.reading, c.reading_confidence}}};
    // The main line scores 0.5 x 0.9 = 0.45, between the good and the bad reading of the cases.
    const std::vector<PassLine> lines{line_with_fill("abcdefghij", 0.5F, 0.9F)};
    const auto replaced = passes.cyrillic(lines, kFirst, {}, true, reader.fn());
    EXPECT_EQ(!replaced.empty(), c.want_replaced);
    EXPECT_EQ(passes.snapshot().cyrillic_keys.contains("abcdefghij"), c.want_learned);
    EXPECT_EQ(passes.snapshot().cyrillic_probe.misses, c.want_replaced ? 0U : 1U);  // every judged frame counts
  }
}

TEST(CyrillicPass, LinesTheKoreanPassReplacedAreLeftOut) {
  SecondaryPasses passes;
  Reader reader{{TextScore{"привет", 1.0F}, TextScore{"привет", 1.0F}}};
  const std::vector<PassLine> lines{line_with_fill("abcdefghij", 0.5F, 0.9F), line_with_fill("klmnopqrst", 0.5F, 0.9F)};
  const std::vector<std::size_t> both{0, 1};
  const std::vector<Replacement> korean{{0, {"한국", 0.9F}}};
  passes.cyrillic(lines, both, korean, false, reader.fn());
  ASSERT_EQ(reader.calls.size(), 1U);
  // The reader is given the line's index in the full list, not its position among the lines that
  // remain.
  EXPECT_EQ(reader.calls[0], (std::vector<std::size_t>{1}));
}

// Case and whatever follows "-" or "_" do not matter, and one matching language in the list is
// enough. Three-letter codes such as "kor" and "rus" start neither pass.
TEST(SecondaryPasses, LanguagesDecideWhichPassesStartActive) {
  const struct {
    std::vector<std::string> languages;
    bool korean, cyrillic;
  } cases[] = {
      {{"ko-KR"}, true, false}, {{"RU"}, false, true}, {{"en", "uk_UA"}, false, true},
      {{"kor", "rus"}, false, false}, {{}, false, false}, {{"KO", "bg"}, true, true},
  };
  for (const auto& c : cases) {
    SecondaryPasses passes;
    passes.reset_for_languages(c.languages);
    const auto state = passes.snapshot();
    EXPECT_EQ(state.korean_probe.active, c.korean);
    EXPECT_EQ(state.cyrillic_probe.active, c.cyrillic);
    // The Korean probe is sticky for each list, even an empty one, so it does not depend on the
    // languages.
    EXPECT_TRUE(state.korean_probe.sticky);
  }
}

}  // namespace
}  // namespace kavrel::ocr
