// The CT-Transformer segmenter on the real sherpa-onnx with the generated
// punctuation model. Its embedding table gives every word a fixed class, so
// "hello world this is a test" comes back as
// "hello\uff1fworld\uff1fthis\u3001is\u3002a\u3002test\u3002".

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/asr/stream/ct_transformer.h"
#include "engine/asr/stream/sentence_segmenter.h"
#include "engine/inference/sherpa/sherpa_loader.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/test_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::asr::stream {
namespace {

namespace fs = std::filesystem;

// Keeps the offsets in the order the segmenter gave them, so the comparisons also check that
// order.
std::vector<std::uint64_t> ct_offsets(const std::vector<SplitPoint>& points) {
  std::vector<std::uint64_t> out;
  for (const auto& p : points) out.push_back(p.byte_offset);
  return out;
}

SegmenterConfig ct_config(fs::path model) {
  SegmenterConfig config;
  config.model_path = std::move(model);
  config.kind = SegmenterKind::ct_transformer;
  return config;
}

class CtTransformerTest : public ::testing::Test {
 protected:
  // Loads the library once for all tests of the suite. sherpa_ points into the object that
  // bundled_sherpa() returns by reference, so it is valid only as long as that object lives.
  static void SetUpTestSuite() {
    const auto& loaded = test::bundled_sherpa();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    sherpa_ = &*loaded;
  }
  static fs::path family() { return test::test_model_dir("ct_transformer_punct"); }
  static inline const inference::SherpaRuntime* sherpa_ = nullptr;
};

// Goes the whole way from a store folder to split points: the config is found by folder layout,
// the segmenter is created from it, and then the texts are split.
TEST_F(CtTransformerTest, FoundInTheSegmenterFolderAndSplitsAtTheModelsSentenceMarks) {
  auto made = testing::TempDir::create("ct-transformer-");
  ASSERT_TRUE(made);
  // Only "store" is passed as the root below, so the lookup has to add segmenters/ct-transformer
  // by itself.
  const fs::path dir = made->path() / "store/segmenters/ct-transformer";
  fs::create_directories(dir);
  fs::copy_file(family() / "model.onnx", dir / "model.onnx");
  auto config = segmenter_config_for(SegmenterRoots{made->path() / "store", std::nullopt, {}},
                                     SegmenterKind::ct_transformer, 2, std::nullopt);
  ASSERT_TRUE(config);
  auto seg = create_segmenter(*config, sherpa_);
  ASSERT_TRUE(seg.has_value()) << seg.error();

  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint64_t> want;
  };
  // An offset is the byte just after a word that ends a sentence. In "hello world this is a test"
  // the words end at 5, 11, 16, 19, 21 and 26, and 16 is left out because "this" gets "、". Leading
  // and repeated spaces still count as bytes, hence 7 and 15. A Chinese character is a word of its
  // own and takes three bytes, so in the mixed text the first one ends at 6 + 3 = 9.
  const Case cases[] = {
      // "、" is no sentence end; "？" and "。" are.
      {"words", "hello world this is a test", {5, 11, 19, 21, 26}},
      {"letter case is the input's", "HELLO World", {5, 11}},
      {"extra spaces are skipped", "  hello   world ", {7, 15}},
      {"multi-byte characters", "\u4f60\u597d\u4e16\u754c", {3, 9, 12}},
      {"mixed scripts", "hello \u4f60\u597d world", {5, 9, 18}},
      // An unknown word gets the unknown token's class, here no sentence end.
      {"unknown word", "zebra hello", {11}},
      {"only white space, ASCII and other", " \t\u3000\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    auto points = (*seg)->segment(c.text, "en");
    EXPECT_EQ(ct_offsets(points), c.want) << c.name;
    // The score is the same for every split point, whatever the text.
    for (const auto& p : points) EXPECT_EQ(p.score, 0.9F) << c.name;
  }
  // Invalid bytes reach no split point inside them and end nothing.
  const std::string bad = "hello \xFF\xFE world";
  // The two bad bytes sit at 6 and 7, so "world" ends at 14, which is also the size of the text.
  // The bounds are checked first, then the exact offsets.
  auto points = (*seg)->segment(bad, std::nullopt);
  for (const auto& p : points) {
    EXPECT_GE(p.byte_offset, 1U);
    EXPECT_LE(p.byte_offset, bad.size());
  }
  EXPECT_EQ(ct_offsets(points), (std::vector<std::uint64_t>{5, 14}));
}

// The library's debug print of the config it parsed shows our struct layout is its own.
TEST_F(CtTransformerTest, DebugPrintShowsTheValuesWeSet) {
  // The config stores raw pointers, so this string has to stay alive until create has returned.
  const std::string model = (family() / "model.onnx").string();
  // Value initialization zeroes the fields that are not set below.
  inference::sherpa::SherpaOnnxOfflinePunctuationConfig c{};
  c.model.ct_transformer = model.c_str();
  c.model.num_threads = 3;
  c.model.debug = 1;
  c.model.provider = "cpu";
  // Covers only the create call. It is finished before the assertion so that the printed text can
  // be part of the failure message.
  test::StderrCapture capture;
  const auto* handle = sherpa_->punctuation.create(&c);
  const std::string printed = capture.finish();
  ASSERT_NE(handle, nullptr) << printed;
  // The handle belongs to the caller. It is released before the text is checked, and the checks
  // need only the captured string.
  sherpa_->punctuation.destroy(handle);
  for (const std::string& expected :
       {"ct_transformer=\"" + model + "\"", std::string{"num_threads=3"}, std::string{"debug=True"},
        std::string{"provider=\"cpu\""}}) {
    EXPECT_NE(printed.find(expected), std::string::npos) << "missing " << expected << " in:\n" << printed;
  }
}

TEST_F(CtTransformerTest, OneModelServesSeveralThreads) {
  auto seg = CtTransformer::load(ct_config(family() / "model.onnx"), *sherpa_);
  ASSERT_TRUE(seg.has_value()) << seg.error();
  // Sized before the threads start and not resized after. Each thread writes only its own element,
  // so the results need no lock.
  std::vector<std::vector<std::uint64_t>> got(4);
  {
    // The threads join when this vector is destroyed at the end of the block, so the comparison
    // after it reads finished results.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] {
        // Each round overwrites the one before, so the result compared is that of the last of the
        // 20 runs.
        for (int i = 0; i < 20; ++i) got[t] = ct_offsets((*seg)->segment("hello world this is a test", std::nullopt));
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, (std::vector<std::uint64_t>{5, 11, 19, 21, 26}));
}

// Each of these files would end the process inside sherpa-onnx; here it is an error.
TEST_F(CtTransformerTest, ModelsSherpaWouldAbortOnAreRefusedBeforeItSeesThem) {
  auto made = testing::TempDir::create("ct-transformer-bad-");
  ASSERT_TRUE(made);
  const fs::path truncated = made->path() / "truncated.onnx";
  {
    std::ifstream in(family() / "model.onnx", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>{in}, {}};
    // The temporary stream closes at the end of this statement, so the half-length file is fully
    // written before a case opens it.
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  struct Case {
    fs::path model;
    const inference::SherpaRuntime* sherpa;
    std::string expected;  // follows "CT-Transformer init failed: "
  };
  // The cases cover missing metadata, a punctuation list without "、", a model of another kind, a
  // file cut in half, and an absent file. The last one pairs a good model with a null library
  // pointer and expects an error, not a crash.
  const Case cases[] = {
      {family() / "model_no_punctuations.onnx", sherpa_, "missing metadata `punctuations`"},
      {family() / "model_no_pause.onnx", sherpa_, "metadata `punctuations` lacks \u3001"},
      {test::test_model_dir("offline_transducer") / "joiner.int8.onnx", sherpa_, "missing metadata `unk_symbol`"},
      {truncated, sherpa_, truncated.string() + ": "},
      {made->path() / "absent.onnx", sherpa_, "absent.onnx"},
      {family() / "model.onnx", nullptr, "sherpa-onnx is not loaded"},
  };
  for (const auto& c : cases) {
    auto seg = create_segmenter(ct_config(c.model), c.sherpa);
    ASSERT_FALSE(seg.has_value()) << c.model;
    // rfind with position 0 matches only at the start, so this checks the prefix. The case's own
    // text may stand anywhere in the message.
    EXPECT_EQ(seg.error().rfind("CT-Transformer init failed: ", 0), 0U) << seg.error();
    EXPECT_NE(seg.error().find(c.expected), std::string::npos) << seg.error();
  }
}

}  // namespace
}  // namespace kavrel::asr::stream
