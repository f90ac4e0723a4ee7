// Picking model files by name and the plausibility checks run before a build.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/models/model_files.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::models {
namespace {

namespace fs = std::filesystem;

// Tests how model files are chosen by name and how a chosen set is vetted. The name tests use
// paths that need not exist, while the folder lookup and the checks run on real files that
// write_file lays into a temporary folder. A ModelFileSet pairs a variant with path slots; the
// variant decides which slots count as weights, and the presence and validation checks are both
// run on such sets.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream{path, std::ios::binary} << bytes;
}

// Case does not matter, the tag may follow a dot, dash or underscore, and a name without a tag
// counts as fp32.
TEST(ModelFileNames, PrecisionFromFileName) {
  const std::pair<const char*, WeightPrecision> cases[] = {
      {"/m/encoder.int8.onnx", WeightPrecision::int8},     {"/m/ENCODER-INT8.ONNX", WeightPrecision::int8},
      {"/m/model.fp16.onnx", WeightPrecision::fp16},       {"/m/model.float16.bin", WeightPrecision::fp16},
      {"/m/model_fp16.onnx", WeightPrecision::fp16},       {"/m/model.onnx", WeightPrecision::fp32},
      {"/int8.x/model.onnx", WeightPrecision::fp32},  // only the file name counts
  };
  for (const auto& [path, precision] : cases) {
    EXPECT_EQ(precision_of_path(path), precision) << path;
  }
}

TEST(ModelFileNames, Fp16NamesDropEveryInt8AndSkipDuplicates) {
  std::vector<std::string> names;
  // Both int8 parts go and one fp16 is added, giving "fast-conformer-de-fp16". The next call
  // arrives at the same name and adds nothing, nor does the empty name, so four calls leave two
  // entries.
  push_fp16_name(names, "fast-conformer-de-int8-int8");
  push_fp16_name(names, "fast-conformer-de-int8");
  push_fp16_name(names, "zipformer-ja");
  push_fp16_name(names, "");
  EXPECT_EQ(names, (std::vector<std::string>{"fast-conformer-de-fp16", "zipformer-ja-fp16"}));
}

TEST(ModelFileNames, PickByPrefixAndOnnxPreferInt8) {
  const std::vector<fs::path> listing{"/m/decoder.onnx", "/m/encoder.txt", "/m/encoder.onnx",
                                      "/m/encoder.int8.onnx", "/m/joiner-epoch-99.onnx"};
  // encoder.txt is listed before the .onnx files, and the prefix pick takes it whatever its
  // extension. pick_onnx passes over it and prefers the int8 file to the plain one listed earlier.
  EXPECT_EQ(pick_by_prefix(listing, "encoder"), fs::path{"/m/encoder.txt"});
  EXPECT_EQ(pick_onnx(listing, "encoder"), fs::path{"/m/encoder.int8.onnx"});
  EXPECT_EQ(pick_onnx(listing, "decoder"), fs::path{"/m/decoder.onnx"});
  EXPECT_EQ(pick_onnx(listing, "joiner"), fs::path{"/m/joiner-epoch-99.onnx"});
  EXPECT_EQ(pick_onnx(listing, "model"), std::nullopt);
}

TEST(ModelFileNames, TokensFolderAmongTheFirstThreeNames) {
  auto created = kavrel::testing::TempDir::create("model-files-");
  ASSERT_TRUE(created.has_value());
  const fs::path root = created->path();
  write_file(root / "c" / "tokens.txt", "a 0\n");
  write_file(root / "d" / "tokens.txt", "a 0\n");
  // "a" and "b" have no folder at all, so the lookup has to step over missing ones.
  EXPECT_EQ(find_dir_with_tokens(root, {"a", "b", "c", "d"}), root / "c");
  EXPECT_EQ(find_dir_with_tokens(root, {"a", "b", "x", "d"}), std::nullopt);  // the fourth is never tried
}

TEST(ModelFileChecks, PresenceAndWeightFilesFollowTheVariant) {
  auto created = kavrel::testing::TempDir::create("model-files-");
  ASSERT_TRUE(created.has_value());
  const fs::path dir = created->path();
  for (const char* name : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "model.onnx"}) {
    write_file(dir / name, "x");
  }
  using V = ModelFileSet::Variant;
  // The slots after the variant are model, encoder, decoder, joiner and tokens. Three weight files
  // come back, so tokens.txt is not counted as one.
  ModelFileSet transducer{V::transducer, {}, dir / "encoder.onnx", dir / "decoder.onnx", dir / "joiner.onnx",
                          dir / "tokens.txt"};
  EXPECT_EQ(weight_files(transducer).size(), 3u);
  EXPECT_FALSE(model_files_present(transducer));  // no tokens.txt yet
  write_file(dir / "tokens.txt", "a 0\n");
  // One-byte files are enough here: presence does not apply the size limit that validation does.
  EXPECT_TRUE(model_files_present(transducer));

  ModelFileSet ctc{V::ctc, dir / "model.onnx", {}, {}, {}, dir / "tokens.txt"};
  EXPECT_EQ(weight_files(ctc), (std::vector<fs::path>{dir / "model.onnx"}));
  EXPECT_TRUE(model_files_present(ctc));

  ModelFileSet paraformer{V::streaming_paraformer, dir / "model.onnx", {}, dir / "missing.onnx", {},
                          dir / "tokens.txt"};
  // The count stays 2 although missing.onnx is not on disk; weight_files lists paths without
  // looking for them.
  EXPECT_EQ(weight_files(paraformer).size(), 2u);
  EXPECT_FALSE(model_files_present(paraformer));

  // Whisper reads its encoder and decoder; the `model` slot is not one of its files.
  ModelFileSet whisper{V::whisper, dir / "missing.onnx", dir / "encoder.onnx", dir / "decoder.onnx", {},
                       dir / "tokens.txt"};
  EXPECT_EQ(weight_files(whisper), (std::vector<fs::path>{dir / "encoder.onnx", dir / "decoder.onnx"}));
  EXPECT_TRUE(model_files_present(whisper));
}

TEST(ModelFileChecks, ValidationRefusesTruncatedAndForeignFiles) {
  auto created = kavrel::testing::TempDir::create("model-files-");
  ASSERT_TRUE(created.has_value());
  const fs::path dir = created->path();
  // The explicit length 4 keeps the NUL bytes; the literal alone would end after its first byte. 4
  // + 1020 makes 1024 bytes, the smallest size that passes.
  const std::string onnx_like = std::string{"\x08\x00\x00\x00", 4} + std::string(1020, '\0');
  // The size limit is pinned from both sides, 1023 refused and 1024 accepted. The header rows are
  // over 2000 bytes long, so their size cannot be what refuses them.
  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;  // empty: passes
  } const cases[] = {
      {"ok.onnx", onnx_like, ""},
      {"short.onnx", std::string(1023, 'x'), " is only 1023 bytes - empty or truncated"},
      {"empty.onnx", "", " is only 0 bytes - empty or truncated"},
      {"exact.onnx", std::string(1024, 'x'), ""},
      {"zeros.onnx", std::string(2048, '\0'), " does not look like an ONNX model (unexpected header bytes)"},
      {"page.onnx", "<html>" + std::string(2048, ' '), " does not look like an ONNX model"},
      {"zip.onnx", "PK\x03\x04" + std::string(2048, 'z'), " does not look like an ONNX model"},
      {"gzip.onnx", "\x1f\x8b" + std::string(2048, 'z'), " does not look like an ONNX model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / c.name, c.bytes);
    // tokens.txt is never written in this test, yet the good rows pass: validation does not ask
    // for it.
    ModelFileSet files{ModelFileSet::Variant::ctc, dir / c.name, {}, {}, {}, dir / "tokens.txt"};
    const auto problem = validate_model_files(files);
    if (std::string{c.expected}.empty()) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      ASSERT_TRUE(problem.has_value());
      // With position 0, rfind can match only at the start, so the message must begin with the
      // path.
      EXPECT_EQ(problem->rfind((dir / c.name).string(), 0), 0u) << *problem;
      EXPECT_NE(problem->find(c.expected), std::string::npos) << *problem;
    }
  }
  // The first failing file of several is reported, and a missing one cannot be stat'ed.
  ModelFileSet transducer{ModelFileSet::Variant::transducer, {}, dir / "ok.onnx", dir / "gone.onnx",
                          dir / "short.onnx", dir / "tokens.txt"};
  // short.onnx in the joiner slot would fail too, so the decoder is checked before the joiner.
  const auto problem = validate_model_files(transducer);
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(*problem, "cannot stat " + (dir / "gone.onnx").string() + ": No such file or directory");
  // Paths that are not UTF-8 are shown with U+FFFD.
  write_file(dir / "bad\xff.onnx", "<");
  ModelFileSet odd{ModelFileSet::Variant::ctc, dir / "bad\xff.onnx", {}, {}, {}, {}};
  // value_or("") turns an unexpected pass into an empty text, which then fails the search.
  EXPECT_NE(validate_model_files(odd).value_or("").find("bad\xEF\xBF\xBD.onnx is only 1 bytes"), std::string::npos);
}

}  // namespace
}  // namespace kavrel::models
