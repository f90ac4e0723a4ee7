// Hangul composition: marks, pitch, CJK and ASCII runs of the main reading,
// the re-read plan and the composed line.

#include "engine/ocr/recognition/hangul.h"

#include <gtest/gtest.h>

namespace kavrel::ocr::hangul {
namespace {

constexpr float kAspect = 4.0F;  // a crop four times as wide as high

// A character centred at x crop heights, 0.3 heights wide.
CharSpan at(const std::string& text, float x, float p) {
  return CharSpan{text, (x - 0.15F) / kAspect, (x + 0.15F) / kAspect, p};
}

RecognizedText reading(std::vector<CharSpan> chars, std::vector<float> soft_spaces_in_heights = {}) {
  RecognizedText r;
  for (const CharSpan& c : chars) r.text += c.text;
  r.chars = std::move(chars);
  for (const float s : soft_spaces_in_heights) r.soft_spaces.push_back(s / kAspect);
  return r;
}

// The main recognizer's reading of each planned piece, holding the given characters (centred at
// their positions in crop heights) when they fall in the piece.
std::vector<RecognizedText> read_pieces(const RecognizedText& main, const RecognizedText& korean,
                                        const std::vector<std::pair<std::string, float>>& seen, float p = 0.95F) {
  std::vector<RecognizedText> out;
  for (const auto& [from, to] : plan_rereads(main, korean, kAspect)) {
    const float lo = from * kAspect;
    const float hi = to * kAspect;
    RecognizedText r;
    for (const auto& [text, x] : seen) {
      if (x <= lo || x >= hi) continue;
      const auto frac = [&](float v) { return (v - lo) / (hi - lo); };
      r.chars.push_back(CharSpan{text, frac(x - 0.15F), frac(x + 0.15F), p});
      r.text += text;
    }
    out.push_back(r);
  }
  return out;
}

TEST(HangulClasses, ConjoiningJamoNeitherMakeNorBreakAHangulSpan) {
  const struct {
    const char* text;
    bool hangul, cjk, ascii;
  } cases[] = {
      {"\uAC00", true, false, false},          {"\uAC00\u11A8", true, false, false},
      {"\u1100", false, false, false},         {"\u3131", true, false, false},
      {"\uAC00a", false, false, false},        {"\u4E2D", false, true, false},
      {"\u30AB", false, true, false},          {"Ab1", false, false, true},
      {" ", false, false, false},              {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_hangul(c.text), c.hangul);
    EXPECT_EQ(is_cjk(c.text), c.cjk);
    EXPECT_EQ(is_printable_ascii(c.text), c.ascii);
  }
  EXPECT_FLOAT_EQ(aspect_of(240, 48), 5.0F);
  EXPECT_FLOAT_EQ(aspect_of(0, 0), std::numeric_limits<float>::epsilon());
}

TEST(HangulAnalysis, MarksByProbabilityAndThePitchOfTheirSteps) {
  const RecognizedText korean = reading({at("\uAC00", 0.5F, 0.9F), at("\uB098", 1.3F, 0.6F), at("\uB2E4", 2.1F, 0.45F),
                                         at("\uB77C", 2.9F, 0.29F), at("x", 3.3F, 0.99F), at("\uB9C8", 3.0F, 0.8F)});
  const LineAnalysis a = analyse(RecognizedText{}, korean, kAspect);
  ASSERT_EQ(a.hangul_marks.size(), 3U);
  EXPECT_FLOAT_EQ(a.hangul_marks[2].position, 3.0F);
  ASSERT_EQ(a.weak_marks.size(), 1U);
  EXPECT_EQ(a.weak_marks[0].span.text, "\uB2E4");
  // Steps 0.8 and 1.7 (too wide): one usable step keeps the default pitch.
  EXPECT_FLOAT_EQ(a.pitch, 0.85F);
  // Steps 0.8, 0.7, 0.9: the median.
  const RecognizedText even = reading({at("\uAC00", 0.4F, 0.9F), at("\uB098", 1.2F, 0.9F), at("\uB2E4", 1.9F, 0.9F),
                                        at("\uB77C", 2.8F, 0.9F)});
  EXPECT_NEAR(analyse(RecognizedText{}, even, kAspect).pitch, 0.8F, 1e-5);
}

TEST(HangulPlan, WeakKoreanGivesNoPlanAndNarrowGapsOnlyAtTheLeft) {
  const RecognizedText weak = reading({at("\uAC00", 1.0F, 0.49F), at("\uB098", 2.0F, 0.3F)});
  EXPECT_TRUE(plan_rereads(RecognizedText{}, weak, kAspect).empty());
  EXPECT_FALSE(compose_line(RecognizedText{}, weak, {}, kAspect).has_value());

  // One mark at 0.5: the gap left of it is (0, 0.2025), narrower than 0.4 but planned; the gap
  // right of it runs to the end.
  const RecognizedText one = reading({at("\uAC00", 0.5F, 0.9F)});
  const auto plan = plan_rereads(RecognizedText{}, one, kAspect);
  ASSERT_EQ(plan.size(), 2U);
  EXPECT_NEAR(plan[0].first, 0.0F, 1e-6);
  EXPECT_NEAR(plan[0].second * kAspect, 0.5F - 0.35F * 0.85F + 0.2F, 1e-5);
  EXPECT_NEAR(plan[1].first * kAspect, 0.5F + 0.55F * 0.85F - 0.2F, 1e-5);
  EXPECT_NEAR(plan[1].second, 1.0F, 1e-6);
  // Marks 0.9 apart leave a gap of 0.9 - 0.85 = 0.05 between them: not planned. A left gap under
  // 0.15 is not planned either.
  const RecognizedText two = reading({at("\uAC00", 0.4F, 0.9F), at("\uB098", 1.3F, 0.9F)});
  EXPECT_EQ(plan_rereads(RecognizedText{}, two, kAspect).size(), 1U);
}

TEST(HangulAnalysis, ConfidentMainRunsWinOverKoreanMarksUnderThem) {
  // A confident CJK run over a credible and a weak mark: the marks go, the window stays.
  const RecognizedText main = reading({at("\u4E2D", 2.0F, 0.9F), at("\u6587", 2.8F, 0.9F)});
  const RecognizedText korean = reading({at("\uB2E4", 0.6F, 0.95F), at("\uAC00", 2.0F, 0.55F), at("\uB098", 2.8F, 0.4F)});
  const LineAnalysis a = analyse(main, korean, kAspect);
  ASSERT_EQ(a.hangul_marks.size(), 1U);
  EXPECT_TRUE(a.weak_marks.empty());
  ASSERT_EQ(a.cjk_windows.size(), 1U);
  EXPECT_NEAR(a.cjk_windows[0].first, 2.0F - 0.425F, 1e-5);
  EXPECT_NEAR(a.cjk_windows[0].second, 2.8F + 0.425F, 1e-5);
  // The composed line keeps the CJK text of the main reading, apart from the Hangul.
  const auto pieces = read_pieces(main, korean, {{"\u4E2D", 2.0F}, {"\u6587", 2.8F}}, 0.9F);
  const auto line = compose_line(main, korean, pieces, kAspect);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text, "\uB2E4 \u4E2D\u6587");
  // A less sure CJK run leaves the marks alone.
  const RecognizedText unsure = reading({at("\u4E2D", 2.0F, 0.6F), at("\u6587", 2.8F, 0.65F)});
  EXPECT_EQ(analyse(unsure, korean, kAspect).hangul_marks.size(), 2U);

  // Confident Latin letters over misread marks: the marks go.
  const RecognizedText gg = reading({at("G", 1.0F, 0.99F), at("G", 1.4F, 0.99F)});
  const RecognizedText misread = reading({at("\uAE30", 1.0F, 0.6F), at("\uAE30", 1.4F, 0.6F)});
  EXPECT_TRUE(analyse(gg, misread, kAspect).hangul_marks.empty());
  // A soft space between the letters splits the run into two single letters, which do not count.
  const RecognizedText split = reading({at("G", 1.0F, 0.99F), at("G", 1.4F, 0.99F)}, {1.2F});
  EXPECT_FALSE(analyse(split, misread, kAspect).hangul_marks.empty());
}

TEST(HangulCompose, ColonAfterAMarkEntersTheLineALetterThereDoesNot) {
  const RecognizedText korean = reading({at("\uCCA0", 0.6F, 0.95F), at("\uC218", 1.4F, 0.95F)});
  const std::vector<std::pair<std::string, float>> seen{{"h", 2.6F}, {"i", 2.9F}};
  const RecognizedText colon = reading({at("\uAC01", 0.6F, 0.3F), at(":", 1.8F, 0.9F), at("h", 2.6F, 0.9F)}, {2.2F});
  auto line = compose_line(colon, korean, read_pieces(colon, korean, seen), kAspect);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text, "\uCCA0\uC218: hi");
  ASSERT_EQ(line->chars.size(), 5U);
  EXPECT_FLOAT_EQ(line->chars[2].probability, 0.9F);
  EXPECT_NEAR(line->confidence, (0.95F * 4 + 0.9F) / 5, 1e-5);
  EXPECT_EQ(line->soft_spaces, (std::vector<float>{2.2F / kAspect}));

  const RecognizedText letter = reading({at("x", 1.8F, 0.95F), at("h", 2.6F, 0.9F)}, {2.2F});
  line = compose_line(letter, korean, read_pieces(letter, korean, seen), kAspect);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text, "\uCCA0\uC218 hi");
  // A colon read less surely stays out too.
  const RecognizedText unsure = reading({at(":", 1.8F, 0.85F)}, {2.2F});
  EXPECT_EQ(compose_line(unsure, korean, read_pieces(unsure, korean, seen), kAspect)->text, "\uCCA0\uC218 hi");
}

TEST(HangulCompose, HangulTouchingAChineseCharacterIsSpacedAndFarMarksToo) {
  const RecognizedText korean = reading({at("\uAC00", 1.4F, 0.95F)});
  const RecognizedText main = reading({at("\u4E2D", 2.0F, 0.9F)});
  const auto line = compose_line(main, korean, read_pieces(main, korean, {{"\u4E2D", 2.0F}}, 0.9F), kAspect);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text, "\uAC00 \u4E2D");
  // Without the confident CJK run there is no window: the Chinese character stays out.
  const RecognizedText none;
  EXPECT_EQ(compose_line(none, korean, read_pieces(none, korean, {{"\u4E2D", 2.0F}}, 0.9F), kAspect)->text,
            "\uAC00");
  // Two marks further apart than 1.3 pitches get a space; close ones do not.
  const RecognizedText far = reading({at("\uAC00", 0.5F, 0.95F), at("\uB098", 1.3F, 0.95F), at("\uB2E4", 3.0F, 0.95F)});
  EXPECT_EQ(compose_line(none, far, {}, kAspect)->text, "\uAC00\uB098 \uB2E4");
}

TEST(HangulCompose, WeakMarksFillInWhereNothingSureStands) {
  // A weak mark with nothing else around it is used; a confident main letter on it keeps it out.
  const RecognizedText korean = reading({at("\uAC00", 0.6F, 0.95F), at("\uB098", 2.6F, 0.4F)});
  const RecognizedText none;
  EXPECT_EQ(compose_line(none, korean, {}, kAspect)->text, "\uAC00 \uB098");
  const RecognizedText sure = reading({at("Q", 2.6F, 0.9F)}, {1.6F});
  const auto line = compose_line(sure, korean, read_pieces(sure, korean, {{"Q", 2.6F}}, 0.9F), kAspect);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text, "\uAC00 Q");
}

TEST(HangulInsert, SpacesHangulAndCjkOutsideWindowsAreRefused) {
  LineAnalysis a;
  a.hangul_marks.push_back({at("\uAC00", 1.0F, 0.9F), 1.0F});
  a.cjk_windows.emplace_back(2.5F, 3.0F);
  const struct {
    CharSpan span;
    float x;
    bool allowed;
  } cases[] = {
      {at(" ", 2.0F, 1.0F), 2.0F, false},
      {at("\uB098", 2.0F, 0.99F), 2.0F, false},
      {at("a", 2.0F, 0.5F), 2.0F, true},
      {at("a", 1.2F, 0.99F), 1.2F, false},   // on the mark
      {at(":", 1.2F, 0.95F), 1.2F, true},    // a colon just after it
      {at(":", 0.9F, 0.95F), 0.9F, false},   // a colon just before it
      {at("\u4E2D", 2.0F, 0.99F), 2.0F, false},
      {at("\u4E2D", 2.7F, 0.5F), 2.7F, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.span.text + " at " + std::to_string(c.x));
    EXPECT_EQ(may_insert(a, c.span, c.x), c.allowed);
  }
  const Candidate ga{1.0F, at("\uAC00", 1.0F, 0.9F)};
  const Candidate na{2.0F, at("\uB098", 2.0F, 0.9F)};
  const Candidate latin{2.0F, at("a", 2.0F, 0.9F)};
  const std::vector<float> space{1.5F};
  EXPECT_TRUE(needs_space(ga, latin, space, 1.3F));
  EXPECT_FALSE(needs_space(ga, latin, {}, 0.1F));
  EXPECT_FALSE(needs_space(ga, na, {}, 1.3F));
  EXPECT_TRUE(needs_space(ga, na, {}, 0.9F));
}

}  // namespace
}  // namespace kavrel::ocr::hangul
