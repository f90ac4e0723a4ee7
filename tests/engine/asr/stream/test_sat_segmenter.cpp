/*
 * Runs the SaT segmenter with a model from disk and compares its split points as byte offsets into
 * the text it was given. ONNX Runtime is loaded once for the suite, and each test then creates
 * segmenters through create_segmenter. The last test breaks copies of the model directory to see
 * how the search goes through fallback paths and providers.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/asr/stream/sentence_segmenter.h"
#include "engine/inference/ort/ort_loader.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/test_models.h"

namespace kavrel::asr::stream {
namespace {

namespace fs = std::filesystem;


SegmenterConfig sat_config(fs::path model, std::vector<fs::path> fallbacks = {},
                           std::optional<std::string> provider = std::nullopt,
                           std::optional<std::uint32_t> threads = std::nullopt) {
  SegmenterConfig config;
  config.model_path = std::move(model);
  config.fallback_paths = std::move(fallbacks);
  config.provider = std::move(provider);
  config.threads = threads;
  config.kind = SegmenterKind::sat;
  return config;
}

std::vector<std::uint64_t> offsets_of(const std::vector<SplitPoint>& points) {
  std::vector<std::uint64_t> out;
  for (const auto& p : points) out.push_back(p.byte_offset);
  return out;
}

class SatSegmenterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto runtime = inference::init_onnxruntime_from(std::string{KAVREL_SHERPA_DIR} + "/libonnxruntime.so");
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  }
  static fs::path model() { return test::test_model_dir("sat_segmenter") / "model.onnx"; }
  // A failed load is recorded without ending the test and gives nullptr, so the caller must assert
  // on the pointer before using it.
  static std::unique_ptr<Segmenter> load() {
    auto seg = create_segmenter(sat_config(model()));
    EXPECT_TRUE(seg.has_value()) << seg.error();
    return seg ? std::move(*seg) : nullptr;
  }
};

TEST_F(SatSegmenterTest, SentenceEndsFromTheModelAsByteOffsets) {
  auto seg = load();
  ASSERT_NE(seg, nullptr);
  struct Case {
    std::string text;
    std::vector<std::uint64_t> want;
  };
  // An offset lies just past the last byte of a sentence: "hello world." is 12 bytes long, so the
  // split is 12 and the space goes to the next part. In the second case 17 is the end of "THEN",
  // and in the third 22 is the end of "then"; neither has punctuation there.
  const std::vector<Case> cases = {
      {"hello world. this is a test", {12}},
      // Uppercase input is lowercased for the model; offsets stay in the caller's text.
      {"HELLO WORLD. THEN GOOD", {12, 17}},
      {"we will wait here then we cross", {22}},
      {"good morning", {}},
      {"", {}},
      {" \t\n ", {}},
      // Not UTF-8: no split points, and no failure.
      {"hello. \xFF world.", {}},
  };
  for (const auto& c : cases) {
    auto got = seg->segment(c.text, std::nullopt);
    EXPECT_EQ(offsets_of(got), c.want) << c.text;
    for (const auto& p : got) EXPECT_GT(p.score, 0.0F) << c.text;
  }
}

TEST_F(SatSegmenterTest, LongTextsGiveEachBoundaryOnceAcrossWindows) {
  auto seg = load();
  ASSERT_NE(seg, nullptr);
  std::string text;
  std::vector<std::uint64_t> want;
  for (int i = 0; i < 300; ++i) {  // three tokens a sentence: far past one 512-token window
    text += "hello world. ";
    // Taking off the trailing space leaves the offset just past the full stop: 13 - 1 = 12, then
    // 26 - 1 = 25.
    want.push_back(text.size() - 1);
  }
  EXPECT_EQ(offsets_of(seg->segment(text, "en")), want);
}

TEST_F(SatSegmenterTest, BrokenCopiesAreSkippedAndEveryFailureIsNamed) {
  auto made = testing::TempDir::create();
  ASSERT_TRUE(made.has_value()) << made.error();
  const auto& dir = *made;
  // The two copies fail at different stages: the first has a sound model but no tokenizer, the
  // second a tokenizer beside a file that is no model.
  const fs::path no_tokenizer = dir.path() / "a" / "model.onnx";
  const fs::path bad_model = dir.path() / "b" / "model.onnx";
  fs::create_directories(no_tokenizer.parent_path());
  fs::create_directories(bad_model.parent_path());
  fs::copy_file(model(), no_tokenizer);
  fs::copy_file(model().parent_path() / "tokenizer.json", bad_model.parent_path() / "tokenizer.json");
  std::ofstream(bad_model) << "not a model";

  auto failed = create_segmenter(sat_config(no_tokenizer, {bad_model}, "cuda"));
  ASSERT_FALSE(failed.has_value());
  const std::string& error = failed.error();
  EXPECT_EQ(error.rfind("no SaT copy loads: ", 0), 0U) << error;
  // Both copies are tried under cuda and again under cpu, which makes four attempts; the message
  // must hold them all, in whatever order.
  for (const std::string& part : std::vector<std::string>
       {no_tokenizer.string() + " (cuda): SaT tokenizer load failed", bad_model.string() + " (cuda): ORT model load failed",
        no_tokenizer.string() + " (cpu): SaT tokenizer load failed", bad_model.string() + " (cpu): ORT model load failed"}) {
    EXPECT_NE(error.find(part), std::string::npos) << part << "\n" << error;
  }

  // The first path is broken, so success here can only come from the fallback.
  auto fell_back = create_segmenter(sat_config(bad_model, {model()}, std::nullopt, 2));
  ASSERT_TRUE(fell_back.has_value()) << fell_back.error();
  EXPECT_EQ(offsets_of((*fell_back)->segment("hello world.", std::nullopt)), std::vector<std::uint64_t>{12});
}

}  // namespace
}  // namespace kavrel::asr::stream
