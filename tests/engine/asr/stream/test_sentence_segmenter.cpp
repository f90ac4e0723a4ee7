/*
 * Tests the parts of segmentation that run without a working model: thresholds, windowing, the
 * mapping from tokens to bytes, the alignment of punctuated text and the search for model files.
 * Windowing is driven by a callback that returns invented boundaries, so a test decides what each
 * window finds. The search runs on placeholder files, which count as present but fail to load.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/asr/stream/sentence_segmenter.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::asr::stream {
namespace {

namespace fs = std::filesystem;

TEST(SatSegmenter, ThresholdDependsOnExactLanguageCode) {
  struct Case {
    std::optional<std::string_view> lang;
    float threshold;
  };
  for (auto c : {Case{"zh", -1.5F}, Case{"ko", -1.5F}, Case{"yue", -1.5F}, Case{"en", -1.0F},
                 Case{"zh-CN", -1.0F}, Case{std::nullopt, -1.0F}}) {
    EXPECT_EQ(sat::threshold_for(c.lang), c.threshold) << c.lang.value_or("(none)");
  }
}

TEST(SatSegmenter, LongTextsRunInOverlappingWindows) {
  std::vector<std::pair<std::size_t, std::size_t>> windows;
  auto infer = [&](std::size_t begin, std::size_t end) -> std::optional<std::vector<sat::Boundary>> {
    windows.emplace_back(begin, end);
    if (begin == 0) return std::vector<sat::Boundary>{{10, 1.0F}, {460, 2.0F}};
    // Positions count from the start of the window, so 448 is added to each. Neighbouring windows
    // share 64 tokens, and a later one drops what falls in its first 32: 10 and 12 go, 40 stays.
    if (begin == 448) return std::vector<sat::Boundary>{{10, 3.0F}, {40, 4.0F}, {12, 5.0F}};  // 458, 488, 460
    return std::nullopt;  // a failed window counts as no boundaries
  };
  auto got = sat::collect_boundaries(1000, infer);
  // Windows start 512 - 64 = 448 tokens apart, and the last is cut short at the token count.
  EXPECT_EQ(windows, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 512}, {448, 960}, {896, 1000}}));
  // The first window keeps all it found; the second only positions 32 and up (40 -> 488).
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].token, 10u);
  EXPECT_EQ(got[1].token, 460u);
  // The second window reported 448 + 12 = 460 too, with logit 5; the value 2 shows that the first
  // window's find is kept.
  EXPECT_EQ(got[1].logit, 2.0F);
  EXPECT_EQ(got[2].token, 488u);
  EXPECT_EQ(got[2].logit, 4.0F);

  windows.clear();
  auto short_text = sat::collect_boundaries(512, infer);
  EXPECT_EQ(windows.size(), 1u);
  EXPECT_EQ(short_text.size(), 2u);  // a single window keeps all it found
}

TEST(SatSegmenter, EqualBoundariesFromOverlappingWindowsKeepTheFirst) {
  auto infer = [](std::size_t begin, std::size_t) -> std::optional<std::vector<sat::Boundary>> {
    if (begin == 0) return std::vector<sat::Boundary>{{500, 1.0F}};
    // Position 52 is past the first 32, so the cut at the window's start does not remove it; only
    // the check for equal tokens does.
    return std::vector<sat::Boundary>{{52, 2.0F}};  // 448 + 52 = 500
  };
  auto got = sat::collect_boundaries(600, infer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].logit, 1.0F);
}

TEST(SatSegmenter, SplitPointsFallOnCharacterBoundariesOnly) {
  // The literal is split before "cd" because the hex escape would otherwise take in the c and d as
  // digits.
  const std::string text = "ab\xE4\xBD\xA0" "cd";  // "ab" + U+4F60 + "cd", 7 bytes
  std::vector<std::pair<std::size_t, std::size_t>> offsets{{0, 2}, {2, 4}, {4, 5}, {5, 7}, {7, 8}};
  // A boundary yields the end offset of its token. Token 1 ends at 4, inside the three-byte
  // character, token 4 ends at 8, past the 7 bytes, and token 9 has no offsets; these are dropped,
  // and the other scores pass through unchanged.
  auto points = sat::to_split_points(text, offsets, {{0, 0.5F}, {1, 0.6F}, {2, 0.7F}, {3, 0.8F}, {4, 0.9F}, {9, 1.0F}});
  EXPECT_EQ(points, (std::vector<SplitPoint>{{2, 0.5F}, {5, 0.7F}, {7, 0.8F}}));
}

TEST(CtTransformerAlignment, SentenceMarksBecomeSplitPoints) {
  struct Case {
    const char* name;
    std::string input, punctuated;
    std::vector<std::uint64_t> offsets;
  };
  // Offsets count bytes of the input, not of the punctuated text: the question mark stands at byte
  // 24 there, yet the split is 23, the end of the input.
  const Case cases[] = {
      {"marks and case", "hello there how are you", "Hello there. How are you?", {11, 23}},
      {"inserted comma moves nothing", "yes i know it", "Yes, I know it.", {13}},
      {"CJK full stop", "\xE4\xBD\xA0\xE5\xA5\xBD\xE6\x88\x91", "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82\xE6\x88\x91", {6}},
      {"mark before any input", "abc", ".abc", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> got;
    for (const auto& p : align_punctuation(c.input, c.punctuated)) {
      got.push_back(p.byte_offset);
      EXPECT_EQ(p.score, 0.9F);
    }
    EXPECT_EQ(got, c.offsets) << c.name;
  }
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(SegmenterFiles, SearchOrderCompletenessAndFallbacks) {
  auto made = testing::TempDir::create();
  ASSERT_TRUE(made);
  const auto& tmp = *made;
  SegmenterRoots roots{tmp.path() / "store", tmp.path() / "bundle", {}};
  EXPECT_EQ(segmenter_primary_root(roots), tmp.path() / "store" / "segmenters");
  EXPECT_FALSE(segmenter_config_for(roots, SegmenterKind::sat, 1, "cpu"));

  touch(tmp.path() / "bundle/segmenters/sat-3l-sm-int8/model.onnx");
  touch(tmp.path() / "bundle/segmenters/sat-3l-sm-int8/tokenizer.json");
  touch(tmp.path() / "store/segmenters/sat-3l-sm/model.onnx");
  touch(tmp.path() / "store/segmenters/sat-3l-sm/tokenizer.json");
  touch(tmp.path() / "store/segmenters/sat-3l-sm-int8/model.onnx");  // no tokenizer: incomplete
  touch(tmp.path() / "store/segmenters/ct-transformer/model.onnx");
  EXPECT_FALSE(segmenter_dir_complete(tmp.path() / "store/segmenters/sat-3l-sm-int8"));

  auto config = segmenter_config_for(roots, SegmenterKind::sat, 1, std::nullopt);
  ASSERT_TRUE(config);
  // The variant ranks above the root: the bundle's int8 copy comes before the store's sat-3l-sm,
  // and the store's own int8 directory is passed over for want of a tokenizer.
  EXPECT_EQ(config->model_path, tmp.path() / "bundle/segmenters/sat-3l-sm-int8/model.onnx");
  EXPECT_EQ(config->fallback_paths, std::vector<fs::path>{tmp.path() / "store/segmenters/sat-3l-sm/model.onnx"});
  EXPECT_EQ(segmenter_model_files(roots, SegmenterKind::ct_transformer),
            std::vector<fs::path>{tmp.path() / "store/segmenters/ct-transformer/model.onnx"});

  // Two roots that resolve to one directory list it once.
  roots.resolve_legacy_dir = [&](const fs::path& dir) { return tmp.path() / "store/segmenters" / dir.filename(); };
  // The bundle's int8 directory now resolves to the store's incomplete one and drops out, while
  // sat-3l-sm is reached from both roots under the same path.
  EXPECT_EQ(segmenter_model_files(roots, SegmenterKind::sat),
            std::vector<fs::path>{tmp.path() / "store/segmenters/sat-3l-sm/model.onnx"});

  // Empty files: every copy fails to load, and the error names each one.
  auto created = create_segmenter(*config);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().rfind("no SaT copy loads: ", 0), 0U) << created.error();
  EXPECT_NE(created.error().find(config->model_path.string() + " (cpu): SaT tokenizer load failed"), std::string::npos);
  EXPECT_NE(created.error().find(config->fallback_paths[0].string() + " (cpu): "), std::string::npos);

  // Without sherpa-onnx the punctuation kind fails, never a segmenter that finds nothing.
  config->kind = SegmenterKind::ct_transformer;
  // The config still holds the SaT paths, but the library is what the error reports. The message
  // holds only while nothing in this process has loaded sherpa-onnx.
  auto punct = create_segmenter(*config);
  ASSERT_FALSE(punct);
  EXPECT_EQ(punct.error(), "CT-Transformer init failed: sherpa-onnx is not loaded");
}

}  // namespace
}  // namespace kavrel::asr::stream
