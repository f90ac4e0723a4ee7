// Box geometry of the OCR engine: detection tiles, corner order, unclip, the
// tile merge, line grouping, joining texts and line assembly.

#include "engine/ocr/recognition/geometry.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/ocr/recognition/engine.h"

namespace kavrel::ocr {
namespace {

// Checks box geometry and line assembly on small inputs whose results can be worked out by hand;
// no test shares state with another. This helper builds an upright quad with its corners clockwise
// from the top left in image coordinates, where y grows downwards, and expected quads follow the
// same corner order. The tests run from tiles and single boxes through merging and grouping to the
// last two, which pair quads with recognized texts and expect finished lines.
Quad box(float x0, float y0, float x1, float y1) { return Quad{Point{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

TEST(DetectionTiles, SmallScaledAndLongStripImages) {
  const struct {
    std::uint32_t w, h;
    float scale;
    std::vector<TileRect> tiles;
  } cases[] = {
      {1920, 1080, 1.0F, {{0, 0, 1920, 1080}}},
      {2560, 1440, 0.75F, {{0, 0, 1920, 1080}}},
      {3000, 1000, 1.0F, {{0, 0, 1920, 1000}, {1080, 0, 1920, 1000}}},
      {1000, 5000, 1.0F, {{0, 0, 1000, 1920}, {0, 1792, 1000, 1920}, {0, 3080, 1000, 1920}}},
      // Aspect exactly 2: the short side is scaled to 1920 first.
      {4000, 2000, 0.96F, {{0, 0, 1920, 1920}, {1792, 0, 1920, 1920}, {1920, 0, 1920, 1920}}},
      {1, 1, 1.0F, {{0, 0, 1, 1}}},
      {3800, 2000, 0.96F, {{0, 0, 1920, 1920}, {1728, 0, 1920, 1920}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    // The last tile is pulled back to end at the image edge instead of running past it, so its
    // overlap can be larger than the usual 128 pixels. For 1000 x 5000 the second tile starts at
    // 1920 - 128 = 1792, while the third starts at 5000 - 1920 = 3080, not at 3584.
    const TilePlan plan = geometry::detection_tiles(c.w, c.h);
    EXPECT_FLOAT_EQ(plan.scale, c.scale);
    EXPECT_EQ(plan.tiles, c.tiles);
  }
}

TEST(DetectionTiles, VeryLongStripIsScaledSoEightTilesCoverIt) {
  const TilePlan plan = geometry::detection_tiles(20000, 1000);
  // Eight tiles of 1920 with steps of 1792 reach 7 * 1792 + 1920 = 14464 pixels, so the long side
  // shrinks to that. The short side becomes 1000 * 0.7232 = 723.2, cut to 723.
  EXPECT_FLOAT_EQ(plan.scale, 14464.0F / 20000.0F);
  ASSERT_EQ(plan.tiles.size(), 8U);
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(plan.tiles[i], (TileRect{i * 1792, 0, 1920, 723})) << i;
  }
  EXPECT_EQ(plan.tiles.back().x + plan.tiles.back().width, 14464U);
}

TEST(OrderCorners, AnyOrderBecomesClockwiseFromTopLeft) {
  EXPECT_EQ(geometry::order_corners({Point{10, 0}, {0, 0}, {10, 5}, {0, 5}}), box(0, 0, 10, 5));
  EXPECT_EQ(geometry::order_corners({Point{0, 5}, {10, 5}, {0, 0}, {10, 0}}), box(0, 0, 10, 5));
  // Equal y on the left: the first in x order (stable) is top-left.
  EXPECT_EQ(geometry::order_corners({Point{1, 3}, {5, 0}, {0, 3}, {5, 9}}),
            (Quad{Point{0, 3}, {5, 0}, {5, 9}, {1, 3}}));
  // A rotated box.
  EXPECT_EQ(geometry::order_corners({Point{5, 10}, {0, 5}, {10, 5}, {5, 0}}),
            (Quad{Point{0, 5}, {5, 0}, {10, 5}, {5, 10}}));
}

TEST(Unclip, GrowsEverySideByAreaOverPerimeter) {
  const Quad grown = geometry::unclip(box(0, 0, 100, 20), 1.5F);
  // Area 2000 over perimeter 240, times the ratio 1.5, gives 12.5 on each side.
  const Quad expected = box(-12.5F, -12.5F, 112.5F, 32.5F);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(grown[i].x, expected[i].x, 1e-4) << i;
    EXPECT_NEAR(grown[i].y, expected[i].y, 1e-4) << i;
  }
  // A side of zero: unchanged.
  const Quad flat = box(0, 5, 100, 5);
  EXPECT_EQ(geometry::unclip(flat, 1.5F), flat);
  // A skewed box becomes a parallelogram about its centre.
  const Quad skew{Point{0, 0}, {40, 10}, {40, 30}, {0, 20}};
  const Quad g = geometry::unclip(skew, 2.0F);
  // Both diagonals of the input cross at (20, 15). Each assertion takes one coordinate of one
  // diagonal's midpoint, so the growth must stay balanced about that point.
  EXPECT_NEAR((g[0].x + g[2].x) / 2, 20, 1e-4);
  EXPECT_NEAR((g[1].y + g[3].y) / 2, 15, 1e-4);
}

TEST(MergeTileBoxes, OverlapAboveTheLimitKeepsTheFirstOfEqualScores) {
  // Two 100 x 10 boxes shifted by s overlap with IoU (100 - s) / (100 + s).
  const auto pair = [](float shift) {
    // Both scores are equal on purpose: only the input order can decide which box survives.
    return std::vector<ScoredQuad>{{box(0, 0, 100, 10), 0.9F}, {box(shift, 0, 100 + shift, 10), 0.9F}};
  };
  // IoU 0.6: shift 25.
  const auto merged = geometry::merge_tile_boxes(pair(25), 0.5F);
  ASSERT_EQ(merged.size(), 1U);
  EXPECT_EQ(merged[0].quad, box(0, 0, 100, 10));
  // IoU exactly 0.5: two 30 x 10 boxes shifted by 10.
  const std::vector<ScoredQuad> half{{box(0, 0, 30, 10), 0.9F}, {box(10, 0, 40, 10), 0.9F}};
  // The overlap is 20 of a union of 40. Both boxes stay, so the limit itself still counts as
  // allowed.
  EXPECT_EQ(geometry::merge_tile_boxes(half, 0.5F).size(), 2U);
  EXPECT_TRUE(geometry::merge_tile_boxes({}, 0.5F).empty());
}

TEST(MergeTileBoxes, ResultIsInDescendingScoreOrder) {
  const std::vector<ScoredQuad> boxes{
      {box(0, 0, 10, 10), 0.5F}, {box(100, 0, 110, 10), 0.9F}, {box(200, 0, 210, 10), 0.7F}};
  // The boxes are disjoint, so nothing is suppressed and only the order can change.
  const auto merged = geometry::merge_tile_boxes(boxes, 0.5F);
  ASSERT_EQ(merged.size(), 3U);
  EXPECT_FLOAT_EQ(merged[0].score, 0.9F);
  EXPECT_FLOAT_EQ(merged[1].score, 0.7F);
  EXPECT_FLOAT_EQ(merged[2].score, 0.5F);
}

TEST(CoveredByWiderBox, PieceOfALineInsideAWiderBoxIsDropped) {
  // The piece is 100 x 20. Each failing case below is meant to break one condition, so a change to
  // one threshold shows up under its own name.
  const ScoredQuad piece{box(10, 1, 110, 21), 0.8F};
  const struct {
    const char* name;
    ScoredQuad wide;
    bool dropped;
  } cases[] = {
      // 90 % of the piece lies inside the 300 x 22 box.
      {"covers 90 %", {box(20, 0, 320, 22), 0.75F}, true},
      {"score below 0.9 x 0.8", {box(20, 0, 320, 22), 0.7F}, false},
      {"only 80 % covered", {box(30, 0, 330, 22), 0.75F}, false},
      {"not wide enough", {box(10, 0, 120, 22), 0.9F}, false},
      {"much taller", {box(0, 0, 300, 40), 0.9F}, false},
      {"top edge not level", {Quad{Point{0, 0}, {300, 11}, {300, 22}, {0, 11}}, 0.9F}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list contains the piece itself, which must not count as its own cover.
    EXPECT_EQ(geometry::covered_by_wider_box(piece, {piece, c.wide}), c.dropped);
    // The limit of 0.99 keeps plain overlap suppression out of the way. In "not wide enough" the
    // IoU is 2000 / 2420, about 0.83, so a limit of 0.5 would remove a box there for another
    // reason.
    EXPECT_EQ(geometry::merge_tile_boxes({piece, c.wide}, 0.99F).size(), c.dropped ? 1U : 2U);
  }
  EXPECT_FALSE(geometry::covered_by_wider_box(piece, {}));
  // A box taller than wide is never dropped.
  const ScoredQuad upright{box(10, 0, 20, 30), 0.8F};
  // The other box contains this one completely and scores higher, so only the upright shape can
  // save it.
  EXPECT_FALSE(geometry::covered_by_wider_box(upright, {upright, {box(0, 0, 300, 30), 0.9F}}));
}

TEST(GroupLines, BandsOverlappingByHalfTheSmallerHeightShareALine) {
  // y 0..10 and 8..30 overlap by 2 (< 5): two lines; y 0..10 and 4..14: one line.
  EXPECT_EQ(geometry::group_lines({box(0, 0, 10, 10), box(20, 8, 30, 30)}),
            (std::vector<std::vector<std::size_t>>{{0}, {1}}));
  // The bands share 6 of 10 units. The groups hold indices into the input, so the left box, given
  // second, comes out first.
  EXPECT_EQ(geometry::group_lines({box(50, 4, 60, 14), box(0, 0, 10, 10)}),
            (std::vector<std::vector<std::size_t>>{{1, 0}}));
  // Lines come out top to bottom, each left to right, whatever the input order.
  EXPECT_EQ(geometry::group_lines({box(200, 40, 250, 55), box(0, 0, 40, 15), box(0, 41, 60, 56), box(60, 1, 90, 14)}),
            (std::vector<std::vector<std::size_t>>{{1, 3}, {2, 0}}));
  EXPECT_TRUE(geometry::group_lines({}).empty());
}

TEST(OrderInRow, ByMeanXWithTiesInInputOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Quad> quads = {
      box(40, 0, 60, 10),                       // mean 50
      box(0, 0, 20, 10),                        // mean 10
      Quad{Point{45, 0}, {55, 0}, {55, 10}, {45, 10}},  // mean 50, same as 0
      box(nan, 0, nan, 10),                     // NaN after every number
      box(-0.0F, 0, -0.0F, 10),                 // -0 before +0
      box(0.0F, 0, 0.0F, 10),
  };
  // Index 5 stands before 4 here, so the expected 4, 5 needs a real ordering of the signed zeros,
  // not just a stable sort. NaN needs a defined place too, because a plain less-than on it breaks
  // the ordering that standard sorts require.
  std::vector<std::size_t> row = {3, 0, 5, 2, 1, 4};
  geometry::order_in_row(quads, row);
  EXPECT_EQ(row, (std::vector<std::size_t>{4, 5, 1, 0, 2, 3}));
}

TEST(JoinLineTexts, SpacesOnlyBetweenNonCjkNeighbours) {
  const struct {
    std::vector<std::string> parts;
    std::string joined;
  } cases[] = {
      {{"hello", "world"}, "hello world"},
      {{" hello\t", "\u3000world "}, "hello world"},
      {{"\u4F60\u597D", "\u4E16\u754C"}, "\u4F60\u597D\u4E16\u754C"},
      {{"ok", "\uC548\uB155"}, "ok\uC548\uB155"},
      {{"\uFF01", "go"}, "\uFF01go"},
      {{"a", "  ", "", "b"}, "a b"},
      {{}, ""},
  };
  // One CJK neighbour is enough to drop the space, and Hangul and fullwidth punctuation count as
  // such here. Blank parts vanish before joining, so "a" and "b" get one space, not several.
  for (const auto& c : cases) EXPECT_EQ(geometry::join_line_texts(c.parts), c.joined);
}

TEST(AssembleLines, ConfidentTextsBecomeLinesInReadingOrder) {
  const std::vector<Quad> quads{box(60, 0, 100, 10), box(0, 1, 50, 11), box(0, 20, 40, 30), box(0, 40, 40, 50),
                                box(50, 40, 90, 50)};
  const std::vector<std::pair<std::string, float>> texts{
      {"world", 0.8F}, {"hello", 0.6F}, {"dropped", 0.49F}, {"  ", 0.99F}, {"alone", 0.9F}};
  // Quads and texts are paired by index, so "world" belongs to the box at x = 60 although it comes
  // first.
  const AssembledText out = engine::assemble_lines(quads, texts);
  ASSERT_EQ(out.lines.size(), 2U);
  EXPECT_EQ(out.lines[0].text, "hello world");
  EXPECT_FLOAT_EQ(out.lines[0].confidence, 0.7F);
  EXPECT_EQ(out.lines[0].bbox, box(0, 0, 100, 11));
  EXPECT_EQ(out.lines[1].text, "alone");
  // The blank text shares this row, yet neither its box nor its 0.99 confidence reaches the line.
  EXPECT_EQ(out.lines[1].bbox, box(50, 40, 90, 50));
  EXPECT_EQ(out.text, "hello world\nalone");
  // This is the mean over lines, (0.7 + 0.9) / 2. A mean over the three kept texts would be about
  // 0.77.
  EXPECT_FLOAT_EQ(out.confidence, 0.8F);
}

TEST(AssembleLines, NothingUsableGivesNoLines) {
  // More quads than texts: only the paired ones count; a NaN confidence counts as unusable.
  const AssembledText out = engine::assemble_lines({box(0, 0, 1, 1), box(0, 5, 1, 6)}, {{"x", std::nanf("")}});
  EXPECT_TRUE(out.lines.empty());
  EXPECT_EQ(out.text, "");
  // An average over no lines must come out as zero; 0 / 0 would give NaN, which fails this
  // comparison.
  EXPECT_EQ(out.confidence, 0.0F);
  // The reverse mismatch: a confident text without a quad is ignored.
  EXPECT_TRUE(engine::assemble_lines({}, {{"x", 1.0F}}).lines.empty());
}

}  // namespace
}  // namespace kavrel::ocr
