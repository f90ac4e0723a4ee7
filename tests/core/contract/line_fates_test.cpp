/*
 * Checks how recognised lines are followed to the fate that befell them. `track_lines` makes one
 * copy per line without a fate, and `settle` then marks, in place, the first copy still without
 * one whose quad and confidence equal those of the given line. The tracked vector is the only
 * state, so the order of calls matters: repeated calls for equal lines move from the front to the
 * back, and a call that finds no open match changes nothing. The last test fixes the number and
 * the word of each fate.
 */
#include "core/contract/line_fates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <optional>
#include <vector>

namespace kavrel::ocr::fates {
namespace {

// The corners go round a rectangle 100 wide and 20 high, so index 2 is the one opposite the first.
// No coordinate is zero, which is why the signed-zero case below has to set its own.
constexpr Quad kQuad{{{10.0F, 20.0F}, {110.0F, 20.0F}, {110.0F, 40.0F}, {10.0F, 40.0F}}};

OcrLine line(std::string text, std::optional<Quad> quad, float confidence) {
  return OcrLine{std::move(text), quad, confidence};
}

// Takes out the fates alone, so that one comparison covers the whole vector and also shows which
// lines were left untouched.
std::vector<std::optional<LineFate>> fates_of(const std::vector<TrackedLine>& tracked) {
  std::vector<std::optional<LineFate>> out;
  for (const TrackedLine& t : tracked) out.push_back(t.fate);
  return out;
}

TEST(TrackLines, CopiesEachLineInOrderWithoutFate) {
  const std::vector<OcrLine> lines = {line("hello", kQuad, 0.9F), line("world", std::nullopt, 0.5F)};
  const std::vector<TrackedLine> tracked = track_lines(lines);
  // Must hold before the loop indexes `tracked` by the positions of `lines`.
  ASSERT_EQ(tracked.size(), 2u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(tracked[i].text, lines[i].text);
    // Only the presence of the quad is compared here; one of its coordinates is checked after the
    // loop.
    EXPECT_EQ(tracked[i].quad.has_value(), lines[i].bbox.has_value());
    EXPECT_EQ(tracked[i].confidence, lines[i].confidence);
    EXPECT_FALSE(tracked[i].speaker_redacted);
    EXPECT_FALSE(tracked[i].fate.has_value());
  }
  EXPECT_EQ(tracked[0].quad->at(2).x, 110.0F);
  EXPECT_TRUE(track_lines({}).empty());
}

// Bits and float equality part ways in two cases: 0.0 equals -0.0 as a number but must not match,
// and NaN never equals itself but must match when its bits are the same. Replacing the comparison
// with `==` would break both.
TEST(Settle, MatchesOnlyTheSameBitsOfQuadAndConfidence) {
  struct Case {
    const char* what;
    OcrLine tracked;
    OcrLine settled;
    bool matches;
  };
  std::vector<Case> cases = {
      {"same quad and confidence", line("a", kQuad, 0.75F), line("a", kQuad, 0.75F), true},
      {"text is not compared", line("a", kQuad, 0.75F), line("b", kQuad, 0.75F), true},
      {"both without quad", line("a", std::nullopt, 0.5F), line("a", std::nullopt, 0.5F), true},
      {"quad absent, line has one", line("a", std::nullopt, 0.5F), line("a", kQuad, 0.5F), false},
      {"quad present, line has none", line("a", kQuad, 0.5F), line("a", std::nullopt, 0.5F), false},
      {"confidence 0.0 vs -0.0", line("a", kQuad, -0.0F), line("a", kQuad, 0.0F), false},
      {"confidence one step off", line("a", kQuad, 0.75F),
       line("a", kQuad, std::nextafter(0.75F, 1.0F)), false},
      {"NaN confidence, same bits", line("a", kQuad, std::numeric_limits<float>::quiet_NaN()),
       line("a", kQuad, std::numeric_limits<float>::quiet_NaN()), true},
  };
  // One coordinate off, for each of the eight numbers of the quad.
  for (int i = 0; i < 8; ++i) {
    // A fresh copy each round, so exactly one number differs from `kQuad`.
    Quad off = kQuad;
    // Even `i` takes x and odd `i` takes y of corner `i / 2`: 5 gives the y of corner 2, which
    // goes from 40 to 41.
    float& v = (i % 2 == 0) ? off[i / 2].x : off[i / 2].y;
    v += 1.0F;
    cases.push_back({"one coordinate off", line("a", kQuad, 0.75F), line("a", off, 0.75F), false});
  }
  // A coordinate of -0.0 differs from 0.0.
  Quad zero = kQuad;
  zero[0].x = 0.0F;
  Quad negative_zero = zero;
  negative_zero[0].x = -0.0F;
  cases.push_back({"coordinate 0.0 vs -0.0", line("a", zero, 0.75F), line("a", negative_zero, 0.75F), false});

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Eight cases share one label, so the index tells them apart. They follow eight others, so #13
    // is the round with `i` = 5.
    SCOPED_TRACE(std::string(c.what) + " #" + std::to_string(i));
    std::vector<TrackedLine> tracked = track_lines(std::vector<OcrLine>{c.tracked});
    settle(tracked, c.settled, LineFate::Duplicate);
    EXPECT_EQ(tracked[0].fate, c.matches ? std::optional(LineFate::Duplicate) : std::nullopt);
  }
}

TEST(Settle, IdenticalLinesAreSettledOneAfterTheOther) {
  const OcrLine same = line("gg", kQuad, 0.8F);
  // The first line shares the confidence but has no quad, so it must stay open throughout.
  std::vector<TrackedLine> tracked = track_lines(std::vector<OcrLine>{line("other", std::nullopt, 0.8F), same, same});

  settle(tracked, same, LineFate::Duplicate);
  EXPECT_EQ(fates_of(tracked), (std::vector<std::optional<LineFate>>{std::nullopt, LineFate::Duplicate, std::nullopt}));

  // The copy settled before no longer counts, so the same line now reaches the third entry.
  settle(tracked, same, LineFate::LowConfidence);
  EXPECT_EQ(fates_of(tracked),
            (std::vector<std::optional<LineFate>>{std::nullopt, LineFate::Duplicate, LineFate::LowConfidence}));

  // Both are settled now: the first fate given stays, nothing else changes.
  settle(tracked, same, LineFate::ChatLayout);
  EXPECT_EQ(fates_of(tracked),
            (std::vector<std::optional<LineFate>>{std::nullopt, LineFate::Duplicate, LineFate::LowConfidence}));
}

TEST(Settle, LeavesTheRestOfTheLineAlone) {
  std::vector<TrackedLine> tracked = track_lines(std::vector<OcrLine>{line("hi", kQuad, 0.8F)});
  // `track_lines` leaves this false, so it is set to true to show a `settle` that resets it.
  tracked[0].speaker_redacted = true;
  // The text differs on purpose: the line still matches, and its text must not be copied over the
  // tracked one.
  settle(tracked, line("something else", kQuad, 0.8F), LineFate::TargetLanguage);
  EXPECT_EQ(tracked[0].fate, LineFate::TargetLanguage);
  EXPECT_EQ(tracked[0].text, "hi");
  EXPECT_TRUE(tracked[0].speaker_redacted);
}

TEST(LineFateName, WordsInOrder) {
  // The position in this array is the expected numeric value, so `Duplicate` must be 5. A fate
  // inserted in the middle shifts those after it and fails here.
  const std::pair<LineFate, std::string_view> words[] = {
      {LineFate::LowConfidence, "low_confidence"}, {LineFate::TargetLanguage, "target_language"},
      {LineFate::OutsideCandidates, "outside_candidates"}, {LineFate::NativeMixed, "native_mixed"},
      {LineFate::ChatLayout, "chat_layout"}, {LineFate::Duplicate, "duplicate"},
  };
  for (std::size_t i = 0; i < std::size(words); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(words[i].first), i);
    EXPECT_EQ(ops::to_word(words[i].first), words[i].second);
  }
}

}  // namespace
}  // namespace kavrel::ocr::fates
