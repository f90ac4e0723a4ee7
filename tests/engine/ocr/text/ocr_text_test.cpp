// Look-alike folds, dictionary tokens and ink samples of the OCR engine.

#include "engine/ocr/text/ocr_text.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace kavrel::ocr {
namespace {

TEST(OcrFold, ChatGrammarAndLineDeltaFoldDifferently) {
  const struct {
    const char* text;
    std::u32string chat;
    std::u32string delta;
  } cases[] = {
      {"Lv. 1O", U"LVLO", U"1v.10"},
      {"Lol !", U"LOL!", U"1011"},
      {" \t\u3000 ", U"", U""},
      {"a\u00B7b", U"AB", U"a\u00B7b"},
      // Full case mappings: one character may become several.
      {"stra\u00DFe", U"STRASSE", U"stra\u00DFe"},
      {"\u0130", U"\u0130", U"1\u0307"},
      {"\u0131|85", U"LLBS", U"1185"},
      {"\xff", U"\uFFFD", U"\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fold_for_chat_grammar(c.text), c.chat);
    EXPECT_EQ(fold_for_line_delta(c.text), c.delta);
  }
}

TEST(OcrDictionary, TokensAndRefusals) {
  const struct {
    const char* yaml;
    std::expected<std::vector<std::string>, std::string> tokens;
  } cases[] = {
      {R"([a, "0", "!", '7', "", !!str 7, x y])",
       std::unexpected(std::string(kInvalidDictionaryToken))},
      {R"([a, "0", "!", '7', !!str 7, x y, "\u3042"])",
       std::vector<std::string>{"a", "0", "!", "7", "7", "x y", "\u3042"}},
      {R"([a, b, 7, c])", std::unexpected(std::string(kInvalidDictionaryToken))},
      {R"([!mark "!", !mark x])", std::vector<std::string>{"!", "x"}},
      {R"([!mark 7])", std::unexpected(std::string(kInvalidDictionaryToken))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(dictionary_tokens(YAML::Load(c.yaml)), c.tokens);
  }
  for (const char* other : {"true", "~", "null", "1.5", ".inf", "0x1F", "[a]", "{a: b}", "''"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(dictionary_token(YAML::Load(other)), std::unexpected(std::string(kInvalidDictionaryToken)));
  }
}

TEST(OcrInk, WalkTakesCoarsePointsThenTheRowsAroundTheBox) {
  // A 4x8 image whose pixel at (x, y) has the colour y*16 + x in its blue channel.
  const std::size_t w = 4, h = 8;
  std::vector<std::uint8_t> px(w * h * 3, 0);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) px[(y * w + x) * 3 + 2] = static_cast<std::uint8_t>(y * 16 + x);
  const RgbView image{w, h, px.data()};
  const auto all = [](std::uint32_t) { return true; };

  // Box rows 4..6: rows 1,2,3 above and 6,7 below (the image ends at 8); columns 0 and 2.
  auto got = line_ink_samples(image, {{3, 5}, {1, 4}}, 4, 6, 0, 4, 2, all);
  const std::vector<std::uint32_t> expected = {0x53, 0x41, 0x10, 0x12, 0x20, 0x22, 0x30, 0x32, 0x60, 0x62, 0x70, 0x72};
  EXPECT_EQ(got, expected);
  const auto bound = line_ink_bound(image, 2, 4, 6, 0, 4, 2);
  EXPECT_LE(bound.lower, got.size());
  EXPECT_GE(bound.upper, got.size());

  // A box at the top of the image scans no row above it; a step of 0 counts as 1; the ink test filters.
  got = line_ink_samples(image, {}, 0, 1, 1, 3, 0, [](std::uint32_t c) { return (c & 1) == 0; });
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0x12, 0x22, 0x32}));
}

}  // namespace
}  // namespace kavrel::ocr
