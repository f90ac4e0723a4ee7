// Text recognition: crops cut from quads, drawn widths, dictionaries, greedy
// CTC decoding, and reading drawn text with the real recognition model.

#include "engine/ocr/recognition/recognizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "engine/ocr/recognition/engine.h"
#include "engine/asr/recognizers/model_census.h"
#include "tests/engine/ocr/ocr_models.h"
#include "tests/support/models/test_models.h"

namespace kavrel::ocr {
namespace {

namespace fs = std::filesystem;

Quad rect_quad(float x0, float y0, float x1, float y1) { return Quad{Point{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// A w x h image whose pixel (x, y) is (x, y, 200).
RgbBitmap coordinates(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      bytes.insert(bytes.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 200});
    }
  }
  return *RgbBitmap::from_rgb(bytes, w, h, std::size_t{w} * 3);
}

TEST(CropBoxes, UprightCropsTallOnesTurnedAndDegenerateQuadsCutAxisAligned) {
  const RgbBitmap image = coordinates(120, 80);
  const std::vector<Quad> quads{
      rect_quad(10, 10, 30, 50),                                    // 20 x 40: turned to 40 x 20
      rect_quad(10, 10, 30, 39),                                    // 20 x 29: stays
      Quad{Point{5, 5}, {40, 5}, {70, 5}, {20, 5}},           // collinear: the axis-aligned cut
      rect_quad(110, 70, 130, 90),                                  // partly outside: black there
      Quad{Point{std::nanf(""), 0}, {10, 0}, {10, 10}, {0, 10}},
  };
  const auto crops = engine::crop_boxes(image.view(), quads, 0.0F);
  ASSERT_EQ(crops.size(), quads.size());
  EXPECT_EQ(std::pair(crops[0].width(), crops[0].height()), std::pair(40U, 20U));
  // The old top-right corner (29, 10) is the new top-left.
  EXPECT_EQ(crops[0].row(0)[0], 29);
  EXPECT_EQ(crops[0].row(0)[1], 10);
  EXPECT_EQ(std::pair(crops[1].width(), crops[1].height()), std::pair(20U, 29U));
  EXPECT_EQ(crops[1].row(3)[0], 10);
  EXPECT_EQ(crops[1].row(3)[1], 13);
  // Collinear corners: left 5, top 5, width 65, height 0 -> 1.
  EXPECT_EQ(std::pair(crops[2].width(), crops[2].height()), std::pair(65U, 1U));
  EXPECT_EQ(crops[2].row(0)[0], 5);
  EXPECT_EQ(std::pair(crops[3].width(), crops[3].height()), std::pair(20U, 20U));
  EXPECT_EQ(crops[3].row(0)[0], 110);
  EXPECT_EQ(crops[3].row(0)[3 * 15 + 2], 0);  // x = 125 lies outside the image
  EXPECT_FALSE(crops[4].empty());
  // An unreadable image still gives one crop per quad.
  EXPECT_EQ(engine::crop_boxes(RgbView{}, quads).size(), quads.size());
}

TEST(CropBoxes, RegionsAreCutWithAMarginHeldInsideTheImage) {
  const RgbBitmap image = coordinates(120, 80);
  // 40 x 12: a margin of 3 on every side. 12 x 40 (upright text column): 3 as well, then turned.
  const auto crops = engine::crop_boxes(image.view(), {rect_quad(20, 20, 60, 32), rect_quad(20, 20, 32, 60),
                                                       rect_quad(0, 70, 40, 80)}, 0.25F);
  EXPECT_EQ(std::pair(crops[0].width(), crops[0].height()), std::pair(46U, 18U));
  EXPECT_EQ(crops[0].row(0)[0], 17);
  EXPECT_EQ(crops[0].row(0)[1], 17);
  EXPECT_EQ(std::pair(crops[1].width(), crops[1].height()), std::pair(46U, 18U));
  // At the image's corner the margin is cut off: 40 x 10 grows to 42.5 x 12.5 inside the image.
  EXPECT_EQ(std::pair(crops[2].width(), crops[2].height()), std::pair(43U, 13U));
  EXPECT_EQ(crops[2].row(0)[0], 0);
}

using Rows = std::pair<std::uint32_t, std::uint32_t>;  // [first, last)

// A crop on a dark backdrop (flat, or with a faint texture of 3-pixel stripes as a game scene
// has) whose rows `busy` carry bright stripes over the whole width (glyphs), rows `sparse` over
// the first 30 columns (descenders).
RgbBitmap striped(std::uint32_t width, std::uint32_t height, std::initializer_list<Rows> busy, Rows sparse = {0, 0},
                  bool textured = false) {
  auto crop = *RgbBitmap::create(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const bool full = std::ranges::any_of(busy, [y](const auto& r) { return y >= r.first && y < r.second; });
    const bool part = y >= sparse.first && y < sparse.second;
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool ink = (full || (part && x < 30)) && x % 4 < 2;
      const std::uint8_t shade = textured && x % 6 < 3 ? 10 : 0;
      const std::uint8_t v[3] = {static_cast<std::uint8_t>(ink ? 230 : 30 + shade),
                                 static_cast<std::uint8_t>(ink ? 230 : 32 + shade),
                                 static_cast<std::uint8_t>(ink ? 230 : 40 + shade)};
      std::memcpy(crop.row(y) + x * 3, v, 3);
    }
  }
  return crop;
}

bool flat_row(const RgbBitmap& crop, std::uint32_t y) {
  const std::uint8_t* p = crop.row(y);
  for (std::uint32_t x = 1; x < crop.width(); ++x) {
    if (!std::equal(p, p + 3, p + x * 3)) return false;
  }
  return true;
}

TEST(ClearNeighbourLines, RowsBeyondTheGapsToTheNextLinesAreClearedAndTheLineKept) {
  // The line: rows 8 to 15 with descenders in rows 16 and 17.
  const struct {
    const char* name;
    RgbBitmap crop;
    std::vector<std::uint32_t> cleared;  // rows painted in one colour; all others keep their pixels
  } cases[] = {
      {"a line below and a line above", striped(120, 24, {{0, 3}, {8, 16}, {21, 24}}, {16, 18}), {0, 1, 2, 21, 22, 23}},
      {"a line above only", striped(120, 24, {{0, 3}, {8, 16}}, {16, 18}), {0, 1, 2}},
      {"a whole line above, backdrop beyond it", striped(120, 24, {{1, 4}, {8, 16}}, {16, 18}), {1, 2, 3}},
      // Every backdrop row is as quiet as the next: the gaps are the rows next to the line.
      {"lines above and below on a textured backdrop",
       striped(120, 24, {{0, 3}, {8, 16}, {21, 24}}, {16, 18}, true),
       {0, 1, 2, 3, 4, 5, 6, 19, 20, 21, 22, 23}},
      {"the line alone", striped(120, 24, {{8, 16}}, {16, 18}), {}},
      {"the line alone on a textured backdrop", striped(120, 24, {{8, 16}}, {16, 18}, true), {}},
      {"narrower than twice its height", striped(40, 24, {{0, 3}, {8, 16}, {21, 24}}, {16, 18}), {}},
      {"fewer than 8 rows", striped(120, 7, {{0, 1}, {2, 5}, {6, 7}}), {}},
      {"no ink at all", striped(120, 24, {}), {}},
  };
  for (const auto& c : cases) {
    RgbBitmap crop = RgbBitmap::copy_of(c.crop.view()).value();
    engine::clear_neighbour_lines(crop);
    ASSERT_EQ(std::pair(crop.width(), crop.height()), std::pair(c.crop.width(), c.crop.height())) << c.name;
    for (std::uint32_t y = 0; y < crop.height(); ++y) {
      if (std::ranges::find(c.cleared, y) != c.cleared.end()) {
        EXPECT_TRUE(flat_row(crop, y)) << c.name << ": row " << y;
      } else {
        EXPECT_TRUE(std::equal(crop.row(y), crop.row(y) + crop.width() * 3, c.crop.row(y))) << c.name << ": row " << y;
      }
    }
  }
  // A cleared row takes the colour of the gap row: here the flat backdrop.
  RgbBitmap crop = striped(120, 24, {{0, 3}, {8, 16}}, {16, 18});
  engine::clear_neighbour_lines(crop);
  EXPECT_EQ((std::array{crop.row(0)[0], crop.row(0)[1], crop.row(0)[2]}), (std::array<std::uint8_t, 3>{30, 32, 40}));
}

TEST(TrimQuietRows, EmptyEdgeRowsGoUntilTheRowsAskedButNeverTheLetters) {
  // The line: rows 8 to 15 with descenders in rows 16 and 17; quiet rows around it.
  const struct {
    const char* name;
    RgbBitmap crop;
    std::uint32_t rows;
    Rows kept;
  } cases[] = {
      // Equally quiet edges: the top goes first.
      {"quiet rows on both sides, down to the rows asked", striped(120, 24, {{8, 16}}, {16, 18}), 14, {8, 22}},
      {"on a textured backdrop", striped(120, 24, {{8, 16}}, {16, 18}, true), 14, {8, 22}},
      {"asked for fewer rows than the letters hold", striped(120, 24, {{8, 16}}, {16, 18}), 8, {8, 18}},
      {"letters at the top edge: only the bottom goes", striped(120, 24, {{0, 12}}), 16, {0, 16}},
      {"already at the rows asked", striped(120, 24, {{8, 16}}, {16, 18}), 24, {0, 24}},
      {"never below 8 rows", striped(120, 24, {{10, 13}}), 4, {10, 18}},
      {"narrower than twice its height", striped(40, 24, {{8, 16}}), 14, {0, 24}},
      {"fewer than 8 rows", striped(120, 7, {{2, 5}}), 4, {0, 7}},
  };
  for (const auto& c : cases) {
    RgbBitmap crop = RgbBitmap::copy_of(c.crop.view()).value();
    engine::trim_quiet_rows(crop, c.rows);
    ASSERT_EQ(std::pair(crop.width(), crop.height()), std::pair(c.crop.width(), c.kept.second - c.kept.first))
        << c.name;
    for (std::uint32_t y = 0; y < crop.height(); ++y)
      EXPECT_TRUE(std::equal(crop.row(y), crop.row(y) + crop.width() * 3, c.crop.row(c.kept.first + y)))
          << c.name << ": row " << y;
  }
}

TEST(TypicalLineThickness, TheMedianOfAtLeastThreeLines) {
  const auto line = [](float thickness) { return rect_quad(10, 10, 210, 10 + thickness); };
  const struct {
    const char* name;
    std::vector<Quad> quads;
    std::optional<float> typical;
  } cases[] = {
      {"three lines, one of them loose", {line(16), line(22), line(16)}, 16.0F},
      {"four lines: the upper middle one", {line(30), line(14), line(18), line(16)}, 18.0F},
      {"two lines", {line(16), line(16)}, std::nullopt},
      {"boxes shorter than twice their thickness are no lines", {line(16), line(16), rect_quad(0, 0, 30, 20)},
       std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::typical_line_thickness(c.quads), c.typical) << c.name;
}

TEST(CropBoxes, ALooseLineLosesTheEmptyRowsItHasBeyondTheTypicalThickness) {
  // Letters in image rows 20 to 32; the detected box reaches 10 rows above them (24 thick).
  const RgbBitmap image = striped(240, 60, {{20, 33}});
  const std::vector<Quad> loose{rect_quad(10, 10, 230, 34)};
  const auto inked = [](const RgbBitmap& crop) {
    std::uint32_t rows = 0;
    for (std::uint32_t y = 0; y < crop.height(); ++y)
      rows += std::any_of(crop.row(y), crop.row(y) + crop.width() * 3, [](std::uint8_t v) { return v > 100; });
    return rows;
  };
  // Cut with the margin: 24 + 2 x 4.32 rows.
  const RgbBitmap whole = engine::crop_boxes(image.view(), loose).front();
  ASSERT_EQ(whole.height(), 33U);
  ASSERT_GE(inked(whole), 13U);
  // Beside lines 14 thick it keeps 33 x 14 / 24 rows, all its letters among them.
  const RgbBitmap trimmed = engine::crop_boxes(image.view(), loose, engine::kCropMargin, 14.0F).front();
  EXPECT_EQ(std::pair(trimmed.width(), trimmed.height()), std::pair(whole.width(), 19U));
  EXPECT_EQ(inked(trimmed), inked(whole));
  // Within a tenth of the typical thickness, or cut without a margin, a box keeps its cut.
  EXPECT_EQ(engine::crop_boxes(image.view(), loose, engine::kCropMargin, 22.0F).front().height(), 33U);
  EXPECT_EQ(engine::crop_boxes(image.view(), loose, 0.0F, 14.0F).front().height(), 24U);
}

// Each case: the bytes of a 2 x 1 crop before and after the stretch.
TEST(StretchLevels, TheDarkestByteBecomesZeroAndTheBrightest255) {
  using Bytes = std::vector<std::uint8_t>;
  const struct {
    const char* what;
    Bytes before, after;
  } cases[] = {
      {"grey ink on a grey panel", {100, 100, 100, 140, 140, 140}, {0, 0, 0, 255, 255, 255}},
      {"one map for all channels keeps the hue", {100, 120, 140, 140, 130, 100}, {0, 128, 255, 255, 191, 0}},
      {"a crop already spanning the range", {0, 40, 90, 255, 200, 10}, {0, 40, 90, 255, 200, 10}},
      {"fewer than 8 steps: noise, left alone", {60, 61, 62, 63, 64, 66}, {60, 61, 62, 63, 64, 66}},
      {"8 steps are stretched", {60, 60, 60, 68, 64, 60}, {0, 0, 0, 255, 128, 0}},
  };
  for (const auto& c : cases) {
    auto crop = RgbBitmap::from_rgb(c.before, 2, 1, 6);
    ASSERT_TRUE(crop) << c.what;
    engine::stretch_levels(*crop);
    EXPECT_EQ(crop->bytes(), c.after) << c.what;
  }
  RgbBitmap empty;
  engine::stretch_levels(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(DrawnWidth, KeepsTheAspectWithinTheModelsWidths) {
  const struct {
    std::uint32_t w, h, max_width, stretch, drawn;
  } cases[] = {
      {100, 25, 3200, 100, 192}, {10, 48, 3200, 100, 10}, {5000, 48, 3200, 100, 3200}, {5000, 48, 1200, 100, 1200},
      {0, 0, 3200, 100, 48},     {1, 1000, 3200, 100, 1}, {33, 47, 3200, 100, 34},
      // Drawn wider than the crop's aspect, rounded up, still within the model's widths.
      {100, 25, 3200, 115, 221}, {10, 48, 3200, 115, 12}, {33, 47, 3200, 115, 39}, {2800, 48, 3200, 115, 3200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::drawn_width(c.w, c.h, 48, c.max_width, c.stretch), c.drawn)
        << c.w << "x" << c.h << " at " << c.stretch;
  }
}

TEST(DictionaryFile, LinesThenASpaceAndClearErrors) {
  auto tmp = kavrel::testing::TempDir::create("kavrel-ocr-dict-");
  ASSERT_TRUE(tmp.has_value());
  const struct {
    std::string body;
    std::vector<std::string> entries;
  } cases[] = {
      {"\uAC00\n\uAC01\n\uAC02\n", {"\uAC00", "\uAC01", "\uAC02", " "}},
      {"a\r\nb\n\nc", {"a", "b", "", "c", " "}},
      {"", {" "}},
      {"x\r", {"x\r", " "}},
  };
  for (const auto& c : cases) {
    const fs::path file = tmp->path() / "dict.txt";
    std::ofstream(file, std::ios::binary) << c.body;
    auto entries = engine::read_dictionary_file(file);
    ASSERT_TRUE(entries.has_value()) << entries.error();
    EXPECT_EQ(*entries, c.entries);
  }
  const fs::path bad = tmp->path() / "bad.txt";
  std::ofstream(bad, std::ios::binary) << "a\n\xff\n";
  EXPECT_EQ(engine::read_dictionary_file(bad).error(), "Dict read: the file is not UTF-8 text");
  EXPECT_TRUE(engine::read_dictionary_file(tmp->path() / "none.txt").error().starts_with("Dict read: "));
}

// Rows of `classes` values with the winner of each step at `winners[t]` (probability `p`, the rest
// shared out evenly).
std::vector<float> probability_rows(const std::vector<std::size_t>& winners, std::size_t classes, float p) {
  std::vector<float> rows;
  for (const std::size_t w : winners) {
    for (std::size_t c = 0; c < classes; ++c) rows.push_back(c == w ? p : (1 - p) / static_cast<float>(classes - 1));
  }
  return rows;
}

TEST(DecodeCtc, RepeatsMergeBlanksSplitAndSpansCoverTheirSteps) {
  const std::vector<std::string> dictionary{"A", "B", " "};
  // Steps: blank, A, A, blank, A, B over a content of 6 steps.
  const auto rows = probability_rows({0, 1, 1, 0, 1, 2}, 4, 0.9F);
  const auto out = engine::decode_ctc(rows, 6, 4, 6, true, {}, dictionary);
  EXPECT_EQ(out.text, "AAB");
  ASSERT_EQ(out.chars.size(), 3U);
  EXPECT_EQ(out.chars[0], (CharSpan{"A", 1.0F / 6, 3.0F / 6, 0.9F}));
  EXPECT_EQ(out.chars[1], (CharSpan{"A", 4.0F / 6, 5.0F / 6, 0.9F}));
  EXPECT_EQ(out.chars[2], (CharSpan{"B", 5.0F / 6, 1.0F, 0.9F}));
  EXPECT_FLOAT_EQ(out.confidence, 0.9F);
  EXPECT_TRUE(out.soft_spaces.empty());
  // Positions past the content are held at 1.
  const auto padded = engine::decode_ctc(rows, 6, 4, 3, true, {}, dictionary);
  EXPECT_FLOAT_EQ(padded.chars[2].start, 1.0F);
  EXPECT_TRUE(engine::decode_ctc({}, 0, 4, 1, true, {}, dictionary).text.empty());
}

TEST(DecodeCtc, BlankStepsLeaningToASpaceBecomeOneSoftSpacePerRun) {
  const std::vector<std::string> dictionary{"A", " "};
  const std::vector<std::size_t> spaces{2};
  // blank/space values per step; A at steps 0 and 4.
  std::vector<float> rows;
  const auto step = [&](float blank, float a, float space) { rows.insert(rows.end(), {blank, a, space}); };
  step(0.1F, 0.8F, 0.1F);   // A
  step(0.9F, 0.05F, 0.05F); // u = 0.055: no
  step(0.8F, 0.0F, 0.2F);   // u = 0.25: candidate
  step(0.6F, 0.0F, 0.4F);   // u = 0.667: the run's best
  step(0.1F, 0.9F, 0.0F);   // A ends the run
  step(0.7F, 0.0F, 0.3F);   // candidate at t = 5, but past the content
  const auto out = engine::decode_ctc(rows, 6, 3, 5, true, spaces, dictionary);
  EXPECT_EQ(out.text, "AA");
  EXPECT_EQ(out.soft_spaces, (std::vector<float>{3.5F / 5}));
  // Without space classes there are no soft spaces.
  EXPECT_TRUE(engine::decode_ctc(rows, 6, 3, 5, true, {}, dictionary).soft_spaces.empty());
}

TEST(DecodeCtc, RawScoresGiveTheSoftmaxShare) {
  const std::vector<std::string> dictionary{"A", "B"};
  const std::vector<float> rows{0.0F, 2.0F, 1.0F};
  EXPECT_FALSE(engine::looks_like_probabilities(rows));
  const auto out = engine::decode_ctc(rows, 1, 3, 1, false, {}, dictionary);
  EXPECT_EQ(out.text, "A");
  EXPECT_NEAR(out.chars[0].probability, std::exp(2.0) / (1 + std::exp(2.0) + std::exp(1.0)), 1e-6);
  EXPECT_TRUE(engine::looks_like_probabilities(std::vector<float>{0.2F, 0.78F, 0.0F}));
  EXPECT_FALSE(engine::looks_like_probabilities(std::vector<float>{0.2F, 0.5F, 0.0F}));
  EXPECT_FALSE(engine::looks_like_probabilities(std::vector<float>{1.2F, -0.2F}));
}

class TextRecognition : public ::testing::Test {
 protected:
  void SetUp() override { test_models::ready_runtime(); }
  static std::expected<TextRecognizer, std::string> main_model() {
    return TextRecognizer::load_with_dictionary_file(test_models::recognition_model(), test_models::dictionary_file());
  }
};

TEST_F(TextRecognition, LoadsNameTheirLabelAndRefuseMismatchedModels) {
  auto rec = TextRecognizer::load(test_models::recognition_model(),
                                  engine::dictionary_file_profile(*engine::read_dictionary_file(test_models::dictionary_file())));
  ASSERT_TRUE(rec.has_value()) << rec.error();
  EXPECT_EQ(rec->label(), "ocr-paddle:rec:ch_PP-OCRv4_rec_infer");
  EXPECT_EQ(rec->space_classes(), (std::vector<std::size_t>{rec->dictionary().size()}));
  auto from_file = main_model();
  ASSERT_TRUE(from_file.has_value()) << from_file.error();
  EXPECT_EQ(from_file->label(), "ocr-paddle:rec:assets");
  EXPECT_EQ(from_file->min_width(), 16U);

  RecognitionProfile short_profile;
  short_profile.dictionary.assign(97, "x");
  auto mismatch = TextRecognizer::load(test_models::recognition_model(), short_profile);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), "OCR model/dictionary mismatch: model has 6625 classes, dictionary requires 98");

  auto detector_as_recognizer = TextRecognizer::load(test_models::detection_model(), short_profile);
  ASSERT_FALSE(detector_as_recognizer.has_value());
  EXPECT_EQ(detector_as_recognizer.error(), "Not a text recognition model: " + test_models::detection_model().string() +
                                                " (its output has 4 dimensions)");
  auto cyrillic = TextRecognizer::load_cyrillic(test_models::recognition_model(), "Global:\n  model_name: other\n");
  ASSERT_FALSE(cyrillic.has_value());
  EXPECT_NE(cyrillic.error().find("cyrillic_PP-OCRv5_mobile_rec"), std::string::npos) << cyrillic.error();
}

TEST_F(TextRecognition, DrawnRowsAreReadBackInOrder) {
  const std::vector<std::string> rows{"Hello world", "meet me at the gate 42", "GG"};
  const RgbBitmap image = test_models::draw_rows(rows, 600);
  ASSERT_FALSE(image.empty());
  auto detector = TextDetector::load(test_models::detection_model(), DetectionProfile{});
  ASSERT_TRUE(detector.has_value()) << detector.error();
  auto quads = detector->detect(image.view());
  ASSERT_TRUE(quads.has_value()) << quads.error();
  auto rec = main_model();
  ASSERT_TRUE(rec.has_value()) << rec.error();
  EXPECT_EQ(rec->outputs_are_probabilities(), TextRecognizer::Known::unknown);
  auto texts = rec->recognize_texts(engine::crop_boxes(image.view(), *quads));
  ASSERT_TRUE(texts.has_value()) << texts.error();
  const AssembledText lines = engine::assemble_lines(*quads, *texts);
  // Cut with their margin, the words keep their spaces.
  EXPECT_EQ(lines.text, "Hello world\nmeet me at the gate 42\nGG");
  EXPECT_GT(lines.confidence, 0.8F);
  EXPECT_EQ(rec->outputs_are_probabilities(), TextRecognizer::Known::yes);

  // Character positions run left to right within the crop, each character once.
  auto detailed = rec->recognize(engine::crop_boxes(image.view(), *quads));
  ASSERT_TRUE(detailed.has_value());
  for (const RecognizedText& r : *detailed) {
    std::string joined;
    for (std::size_t i = 0; i < r.chars.size(); ++i) {
      joined += r.chars[i].text;
      EXPECT_LT(r.chars[i].start, r.chars[i].end);
      if (i > 0) {
        EXPECT_LE(r.chars[i - 1].end, r.chars[i].start + 1e-6F);
      }
    }
    EXPECT_EQ(joined, r.text);
  }
}

TEST_F(TextRecognition, SeventeenCropsComeBackInCallerOrder) {
  // Seventeen rows of different widths: one batch of the sixteen narrowest and one single crop;
  // the results must come back at their crops' places.
  std::vector<std::string> rows;
  const char* const names[] = {"item", "Player", "go", "Welcome back", "ok", "North gate"};
  for (int i = 0; i < 17; ++i) rows.push_back(names[i % 6] + std::string{" "} + std::to_string(20 + i));
  const RgbBitmap image = test_models::draw_rows(rows, 400);
  ASSERT_FALSE(image.empty());
  auto detector = TextDetector::load(test_models::detection_model(), DetectionProfile{});
  ASSERT_TRUE(detector.has_value()) << detector.error();
  auto quads = detector->detect(image.view());
  ASSERT_TRUE(quads.has_value()) << quads.error();
  ASSERT_EQ(quads->size(), 17U);
  auto rec = main_model();
  ASSERT_TRUE(rec.has_value()) << rec.error();
  auto texts = rec->recognize_texts(engine::crop_boxes(image.view(), *quads));
  ASSERT_TRUE(texts.has_value()) << texts.error();
  ASSERT_EQ(texts->size(), 17U);
  const AssembledText lines = engine::assemble_lines(*quads, *texts);
  ASSERT_EQ(lines.lines.size(), 17U);
  std::size_t exact = 0;
  for (std::size_t i = 0; i < 17; ++i) {
    const std::string& got = lines.lines[i].text;
    exact += got == rows[i];
    EXPECT_NE(got.find(std::to_string(20 + i)), std::string::npos) << i << ": " << got;
  }
  EXPECT_GE(exact, 15U);
}

TEST_F(TextRecognition, EmptyStripAndBadCrops) {
  auto rec = main_model();
  ASSERT_TRUE(rec.has_value()) << rec.error();
  auto none = rec->recognize(std::vector<RgbBitmap>{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(rec->outputs_are_probabilities(), TextRecognizer::Known::unknown);  // the model never ran
  const std::vector<RgbBitmap> strips{*RgbBitmap::create(1, 300), *RgbBitmap::create(900, 1), *RgbBitmap::create(1, 1)};
  auto blank = rec->recognize(strips);
  ASSERT_TRUE(blank.has_value()) << blank.error();
  ASSERT_EQ(blank->size(), 3U);
  const std::vector<RgbView> bad{strips[0].view(), RgbView{}};
  auto refused = rec->recognize(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "OCR recognition failed for region 1: Image is empty (0x0)");
}

// Crops of `widths` x 48 pixels, grey.
std::vector<RgbBitmap> grey_crops(const std::vector<std::uint32_t>& widths) {
  std::vector<RgbBitmap> crops;
  for (const std::uint32_t w : widths) {
    const std::vector<std::uint8_t> grey(std::size_t{w} * 48 * 3, 128);
    crops.push_back(*RgbBitmap::from_rgb(grey, w, 48, std::size_t{w} * 3));
  }
  return crops;
}

class FaultyRecognizer : public ::testing::Test {
 protected:
  void SetUp() override { test_models::ready_runtime(); }
  static std::expected<TextRecognizer, std::string> load(const char* model, std::vector<std::string> dictionary) {
    return TextRecognizer::load(kavrel::test::test_model_dir("ocr_faults") / model,
                                RecognitionProfile{std::move(dictionary), 48, 16, 1000});
  }
};

TEST_F(FaultyRecognizer, ModelThatRefusesBatchesIsReadOneCropAtATimeFromThenOn) {
  auto rec = load("rec_batch_of_one.onnx", {"a", "b"});
  ASSERT_TRUE(rec.has_value()) << rec.error();
  auto first = rec->recognize(grey_crops({40, 20, 60}));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->size(), 3U);
  EXPECT_EQ(rec->batching_works(), TextRecognizer::Known::no);
  const auto runs = [&] { return asr::model_census::entry(rec->label())->decodes; };
  const std::uint64_t before = runs();
  auto second = rec->recognize(grey_crops({30, 50}));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(runs() - before, 2U);  // no batch is tried again
}

TEST_F(FaultyRecognizer, NarrowCropsShareRunsWithinTheColumnBudget) {
  // rec_open_classes has as many classes as the width it is fed at, so all crops of a case share one
  // width and the dictionary has one entry less. Runs are counted by the census.
  const struct {
    std::uint32_t width;
    std::size_t crops;
    std::uint64_t runs;
  } cases[] = {
      {20, 17, 2},   // a batch of 16 (320 columns) and one single crop
      {200, 7, 3},   // three crops of 200 fit 640 columns, four do not: 3 + 3 + 1
      {700, 2, 2},   // wider than the budget: one crop per run
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    auto rec = load("rec_open_classes.onnx", std::vector<std::string>(c.width - 1, "a"));
    ASSERT_TRUE(rec.has_value()) << rec.error();
    const auto runs = [&] {
      const auto entry = asr::model_census::entry(rec->label());
      return entry ? entry->decodes : 0;
    };
    const std::uint64_t before = runs();
    auto read = rec->recognize(grey_crops(std::vector<std::uint32_t>(c.crops, c.width)));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->size(), c.crops);
    EXPECT_EQ(runs() - before, c.runs);
    EXPECT_EQ(rec->batching_works(), c.runs < c.crops ? TextRecognizer::Known::yes : TextRecognizer::Known::unknown);
  }
}

TEST_F(FaultyRecognizer, ACropIsFedAsMuchWiderAsItsProfileStretchesIt) {
  // rec_open_classes has as many classes as the width it is fed at: a 40 x 48 crop stretched by
  // half is fed 60 wide, which a dictionary of 59 entries fits and one of 39 does not.
  const auto stretched = [](std::size_t entries) {
    RecognitionProfile profile{std::vector<std::string>(entries, "a"), 48, 16, 1000};
    profile.width_stretch_percent = 150;
    return TextRecognizer::load(kavrel::test::test_model_dir("ocr_faults") / "rec_open_classes.onnx", profile);
  };
  auto fits = stretched(59);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  auto read = fits->recognize(grey_crops({40}));
  EXPECT_TRUE(read.has_value()) << read.error();
  auto narrow = stretched(39);
  ASSERT_TRUE(narrow.has_value()) << narrow.error();
  EXPECT_FALSE(narrow->recognize(grey_crops({40})).has_value());
}

TEST_F(FaultyRecognizer, OpenClassAxisIsCheckedOnEveryRunAndWrongRanksAreNamed) {
  // This model has as many classes as the width it is fed at: 40 for a 40 x 48 crop.
  auto fits = load("rec_open_classes.onnx", std::vector<std::string>(39, "a"));
  ASSERT_TRUE(fits.has_value()) << fits.error();
  auto read = fits->recognize(grey_crops({40}));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(fits->outputs_are_probabilities(), TextRecognizer::Known::no);

  auto too_many = load("rec_open_classes.onnx", std::vector<std::string>(40, "a"));
  ASSERT_TRUE(too_many.has_value()) << too_many.error();
  auto mismatch = too_many->recognize(grey_crops({40}));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), "OCR recognition failed for region 0: OCR output shape / dictionary mismatch");

  auto flat = load("rec_flat.onnx", {"a", "b"});
  ASSERT_TRUE(flat.has_value()) << flat.error();
  auto rank = flat->recognize(grey_crops({40}));
  ASSERT_FALSE(rank.has_value());
  EXPECT_EQ(rank.error(), "OCR recognition failed for region 0: Rec output: expected 3D, got 2D");
}

}  // namespace
}  // namespace kavrel::ocr
