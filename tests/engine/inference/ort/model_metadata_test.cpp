// Model metadata checks with ONNX Runtime: the synthetic models pass what
// sherpa-onnx needs of them, and damaged or mismatched files are refused with
// an error instead of reaching sherpa-onnx.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/inference/ort/model_metadata.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/test_models.h"

namespace kavrel::inference {
namespace {

namespace fs = std::filesystem;
using kavrel::test::test_model_dir;

// Names the runtime library by environment variable once, before the suite's first model is
// opened. The last argument of setenv, 1, replaces a value inherited from the shell, so the tests
// use the copy beside sherpa-onnx.
class ModelMetadataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("ORT_DYLIB_PATH", (std::string{KAVREL_SHERPA_DIR} + "/libonnxruntime.so").c_str(), 1);
  }
};

// `family` is the model's folder, `file` the name inside it, and `kind` picks the requirements the
// file is held to.
struct GoodCase {
  const char* family;
  const char* file;
  SherpaModelFile kind;
};

// Streaming and offline transducers share the decoder and joiner requirements; just their encoders
// are checked as different kinds.
TEST_F(ModelMetadataTest, SyntheticModelsMeetWhatSherpaReads) {
  const GoodCase cases[] = {
      {"zipformer2_streaming", "encoder.int8.onnx", SherpaModelFile::streaming_zipformer2_encoder},
      {"zipformer2_streaming", "decoder.int8.onnx", SherpaModelFile::transducer_decoder},
      {"zipformer2_streaming", "joiner.int8.onnx", SherpaModelFile::transducer_joiner},
      {"offline_transducer", "encoder.int8.onnx", SherpaModelFile::offline_transducer_encoder},
      {"offline_transducer", "decoder.int8.onnx", SherpaModelFile::transducer_decoder},
      {"offline_transducer", "joiner.int8.onnx", SherpaModelFile::transducer_joiner},
      {"nemo_ctc", "model.int8.onnx", SherpaModelFile::nemo_ctc},
      {"ct_transformer_punct", "model.onnx", SherpaModelFile::ct_transformer_punctuation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string{c.family} + "/" + c.file);
    auto meta = check_model_metadata(test_model_dir(c.family) / c.file, sherpa_requirements(c.kind));
    ASSERT_TRUE(meta.has_value()) << meta.error();
  }
}

// Reads without judging: no requirements are passed, so this pins down how names, types and shapes
// are reported.
TEST_F(ModelMetadataTest, ReadsMetadataInputsAndOutputs) {
  auto meta = read_model_metadata(test_model_dir("zipformer2_streaming") / "encoder.int8.onnx");
  ASSERT_TRUE(meta.has_value()) << meta.error();
  EXPECT_EQ(meta->custom.at("model_type"), "zipformer2");
  // Custom metadata stays text, so numbers are compared as strings. The same 45 appears as a
  // number in the shape of `x` below.
  EXPECT_EQ(meta->custom.at("T"), "45");
  // x plus six cached tensors of the one layer, the embedding state and the processed lengths.
  ASSERT_EQ(meta->inputs.size(), 9u);
  EXPECT_EQ(meta->inputs[0].name, "x");
  EXPECT_EQ(meta->inputs[0].element_type, "float");
  // -1 stands for a dimension the model leaves open, here the batch.
  EXPECT_EQ(meta->inputs[0].shape, (std::vector<std::int64_t>{-1, 45, 80}));
  // Index 8 is the last input: `x` at 0, the cached tensors at 1 to 6, the embedding state at 7,
  // the processed lengths at 8.
  EXPECT_EQ(meta->inputs[8].element_type, "int64");
  EXPECT_EQ(meta->outputs.size(), 9u);

  auto sat = read_model_metadata(test_model_dir("sat_segmenter") / "model.onnx");
  ASSERT_TRUE(sat.has_value()) << sat.error();
  EXPECT_EQ(sat->custom.at("kavrel.sat_variant"), "synthetic-test");
  // Half precision has its own type name and is not folded into "float".
  EXPECT_EQ(sat->inputs[1].element_type, "float16");
  EXPECT_EQ(sat->outputs[0].element_type, "float16");
}

TEST_F(ModelMetadataTest, RefusesDamagedAndMismatchedFiles) {
  auto created = kavrel::testing::TempDir::create("model-metadata-");
  ASSERT_TRUE(created.has_value());
  auto& dir = *created;
  const fs::path encoder = test_model_dir("zipformer2_streaming") / "encoder.int8.onnx";
  const fs::path truncated = dir.path() / "truncated.onnx";
  const fs::path empty = dir.path() / "empty.onnx";
  {
    std::ifstream in{encoder, std::ios::binary};
    // Read in binary and cut in half, the file keeps a genuine beginning but ends early, unlike
    // the empty file, which has nothing to parse.
    std::string bytes{std::istreambuf_iterator<char>{in}, {}};
    std::ofstream{truncated, std::ios::binary} << bytes.substr(0, bytes.size() / 2);
    // Opening for output is enough to create a zero-byte file; the temporary closes at once.
    std::ofstream{empty, std::ios::binary};
  }
  const fs::path broken = test_model_dir("broken_models");
  // Where loading itself fails, just the file name is expected, so the runtime's own wording may
  // change. The cases that load but break a requirement name that requirement: `T` of -45 is a
  // valid integer and is still refused for not being positive.
  struct Case {
    fs::path file;
    SherpaModelFile kind;
    const char* expected;  // part of the error
  } const cases[] = {
      {truncated, SherpaModelFile::streaming_zipformer2_encoder, "truncated.onnx: "},
      {empty, SherpaModelFile::streaming_zipformer2_encoder, "empty.onnx: "},
      {test_model_dir("zipformer2_streaming") / "tokens.txt", SherpaModelFile::transducer_decoder, "tokens.txt: "},
      {dir.path() / "missing.onnx", SherpaModelFile::nemo_ctc, "missing.onnx: "},
      {broken / "encoder_no_metadata.onnx", SherpaModelFile::streaming_zipformer2_encoder,
       "missing metadata `encoder_dims`"},
      {broken / "encoder_bad_chunk.onnx", SherpaModelFile::streaming_zipformer2_encoder,
       "metadata `T` is not a positive integer: -45"},
      // A decoder given where the encoder belongs.
      {broken / "decoder.int8.onnx", SherpaModelFile::streaming_zipformer2_encoder, "missing metadata"},
      // An offline encoder has two outputs; a joiner has one.
      {broken / "joiner.int8.onnx", SherpaModelFile::offline_transducer_encoder, "expected at least 2 outputs, found 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    // The same call as for the good models, so a refusal here comes from the file or from the kind
    // it is held against.
    auto meta = check_model_metadata(c.file, sherpa_requirements(c.kind));
    ASSERT_FALSE(meta.has_value());
    EXPECT_NE(meta.error().find(c.expected), std::string::npos) << meta.error();
  }
}

// What sherpa-onnx looks up in a punctuation model without checking: each of
// these would end the process inside it (seen with sherpa-onnx 1.13.8).
TEST(PunctuationMetadata, RefusesWhatSherpaWouldAbortOn) {
  // The lists are joined with `|` and the numbers agree: four tokens for `vocab_size` 4, and six
  // punctuation entries for the six classes in the last dimension of `logits`. `unk_symbol` is
  // among the tokens. A change to one value here has to keep the others in step.
  const ModelMetadata good{
      {{"vocab_size", "4"},
       {"unk_symbol", "<unk>"},
       {"tokens", "<blank>|<unk>|hello|\u4f60"},
       {"punctuations", "<unk>|_|\uff0c|\u3002|\uff1f|\u3001"}},
      {{"inputs", "int32", {-1, -1}}, {"text_lengths", "int32", {-1}}},
      {{"logits", "float", {-1, -1, 6}}}};
  // The undamaged metadata must pass first; otherwise the refusals below could come from the
  // baseline and not from the damage.
  ASSERT_TRUE(check_punctuation_metadata(good).has_value()) << check_punctuation_metadata(good).error();
  struct Case {
    const char* name;
    std::function<void(ModelMetadata&)> damage;
    const char* expected;
  };
  // Each entry breaks one value and expects the message for it. `vocab_size` 5 disagrees with the
  // 4 listed tokens. Logits of {-1, 6} keep the six classes but lose a dimension, so the rank is
  // what fails; {-1, -1, 4} keeps the rank and offers 4 classes for 6 entries.
  const std::vector<Case> cases = {
      {"no punctuations", [](ModelMetadata& m) { m.custom.erase("punctuations"); }, "missing metadata `punctuations`"},
      {"vocab size is text", [](ModelMetadata& m) { m.custom["vocab_size"] = "abc"; }, "not a positive integer"},
      {"vocab size differs", [](ModelMetadata& m) { m.custom["vocab_size"] = "5"; },
       "`tokens` lists 4 tokens, `vocab_size` is 5"},
      {"unknown symbol not a token", [](ModelMetadata& m) { m.custom["unk_symbol"] = "<nope>"; },
       "`unk_symbol` <nope> is not one of the tokens"},
      {"no pause mark", [](ModelMetadata& m) { m.custom["punctuations"] = "<unk>|_|\uff0c|\u3002|\uff1f"; },
       "lacks \u3001"},
      {"no plain-word class", [](ModelMetadata& m) { m.custom["punctuations"] = "<unk>|x|\uff0c|\u3002|\uff1f|\u3001"; },
       "lacks _"},
      {"int64 ids", [](ModelMetadata& m) { m.inputs[0].element_type = "int64"; }, "input inputs is int64"},
      {"one input", [](ModelMetadata& m) { m.inputs.pop_back(); }, "expected at least 2 inputs"},
      {"two-dimensional logits", [](ModelMetadata& m) { m.outputs[0].shape = {-1, 6}; }, "not a float tensor"},
      {"fewer classes than marks", [](ModelMetadata& m) { m.outputs[0].shape[2] = 4; },
       "has 4 classes, metadata lists 6"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so damage does not add up.
    ModelMetadata m = good;
    c.damage(m);
    auto checked = check_punctuation_metadata(m);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_NE(checked.error().find(c.expected), std::string::npos) << c.name << ": " << checked.error();
  }
}

// Covers the check that takes a path: it reads the file itself and puts the path in front of the
// reason, which the structure check above cannot know.
TEST_F(ModelMetadataTest, GeneratedPunctuationModelPassesAndDamagedFilesNameThemselves) {
  const fs::path model = test_model_dir("ct_transformer_punct") / "model.onnx";
  auto ok = check_punctuation_model(model);
  EXPECT_TRUE(ok.has_value()) << ok.error();
  // A transducer decoder in its place: refused, naming the file.
  const fs::path decoder = test_model_dir("offline_transducer") / "decoder.int8.onnx";
  auto wrong = check_punctuation_model(decoder);
  ASSERT_FALSE(wrong.has_value());
  // rfind from position 0 can match just at the start, so this asks whether the error begins with
  // the full path.
  EXPECT_EQ(wrong.error().rfind(decoder.string() + ": missing metadata", 0), 0U) << wrong.error();
  // The folder exists and the file does not, so the error has to come from the missing file.
  auto missing = check_punctuation_model(model.parent_path() / "absent.onnx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("absent.onnx"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace kavrel::inference
