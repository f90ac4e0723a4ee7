// Finding a model's folder among the install places, and its transducer files.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/models/model_locations.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::models {
namespace {

namespace fs = std::filesystem;

// Tests which folder and which files are chosen for a recognizer when copies lie in several
// install places. The fixture gives each test its own temporary tree and a ModelPlaces pointing
// into it. Most tests add files with put and repeat the same lookup, so a changed answer shows
// which copy has priority. These steps build on each other: files from earlier steps stay, and
// reordering them changes what is proved.
void put(const fs::path& file, const std::string& bytes = "x") {
  fs::create_directories(file.parent_path());
  std::ofstream{file} << bytes;
}

class ModelLocations : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so temp_ is not used while it is null.
  void SetUp() override {
    auto created = kavrel::testing::TempDir::create("model-locations-");
    ASSERT_TRUE(created.has_value());
    temp_ = std::make_unique<kavrel::testing::TempDir>(std::move(*created));
    const fs::path root = temp_->path();
    // These are only paths; nothing below the root exists until a test puts a file there. The last
    // two places are optional.
    places_ = {root / "data", root / "data" / "content", root / "share", root / "bin"};
  }
  fs::path root() const { return temp_->path(); }

  std::unique_ptr<kavrel::testing::TempDir> temp_;
  ModelPlaces places_;
};

// The priority shown, strongest first: the complete role folder, models/asr in the data folder,
// models/asr in the share folder, the seed folder there, models/asr beside the binary. Each new
// copy must beat the weaker ones still lying around.
TEST_F(ModelLocations, FolderResolutionFirstHitWins) {
  // The copies under models/asr all carry the second name, so each hit there also shows that the
  // lookup goes past the first name.
  const std::vector<std::string> names{"zipformer-ja", "zipformer-ja-old"};
  const fs::path role = places_.content_root / "speech" / "legacy" / "ja";
  // Installed nowhere: the role folder of the first name the roles table knows.
  EXPECT_EQ(resolve_model_dir(places_, names), role);
  // Names the roles table does not know fall back to the data folder.
  EXPECT_EQ(resolve_model_dir(places_, {"transducer-x", "transducer-y"}), installed_asr_root(places_) / "transducer-x");

  // Each place, added from the last-resort end upwards, takes over.
  put(root() / "bin" / "models" / "asr" / "zipformer-ja-old" / "tokens.txt");
  EXPECT_EQ(resolve_model_dir(places_, names), root() / "bin" / "models" / "asr" / "zipformer-ja-old");
  put(root() / "share" / "seed" / "speech" / "legacy" / "ja" / "tokens.txt");
  EXPECT_EQ(resolve_model_dir(places_, names), root() / "share" / "seed" / "speech" / "legacy" / "ja");
  put(root() / "share" / "models" / "asr" / "zipformer-ja-old" / "tokens.txt");
  EXPECT_EQ(resolve_model_dir(places_, names), root() / "share" / "models" / "asr" / "zipformer-ja-old");
  put(installed_asr_root(places_) / "zipformer-ja-old" / "tokens.txt");
  EXPECT_EQ(resolve_model_dir(places_, names), installed_asr_root(places_) / "zipformer-ja-old");
  // A role folder must pass its presence check: non-empty tokens and an .onnx file.
  put(role / "tokens.txt", "");
  put(role / "model.onnx");
  EXPECT_EQ(resolve_model_dir(places_, names), installed_asr_root(places_) / "zipformer-ja-old");
  // put truncates the empty file and writes it anew. That is the only change since the last
  // lookup, so the tokens content alone decides.
  put(role / "tokens.txt", "a 0\n");
  EXPECT_EQ(resolve_model_dir(places_, names), role);
}

TEST_F(ModelLocations, UnknownPlacesAreSkippedNotTakenFromTheWorkingDirectory) {
  // The share and binary places are unknown here. The lookup then ends in the data folder under
  // the given name, instead of joining a relative path to nothing.
  const ModelPlaces bare{root() / "data", root() / "data" / "content", std::nullopt, std::nullopt};
  EXPECT_EQ(app_asr_root(bare), std::nullopt);
  EXPECT_EQ(resolve_model_dir(bare, {"custom"}), root() / "data" / "models" / "asr" / "custom");
}

TEST_F(ModelLocations, Fp16CandidatesComeFromRolesThenRoots) {
  const fs::path model_dir = installed_asr_root(places_) / "zipformer-ja";
  // None of these folders exists, so candidates are listed without looking at the disk. The
  // sibling of model_dir and the folder built from the first name are the same path, which appears
  // once. "custom-int8" has no role and yields only "custom-fp16" below the installed root.
  const auto dirs = fp16_candidate_dirs(places_, model_dir, {"zipformer-ja", "custom-int8"});
  const std::vector<fs::path> expected{
      places_.content_root / "speech" / "legacy" / "ja-gpu",
      installed_asr_root(places_) / "zipformer-ja-fp16",
      installed_asr_root(places_) / "custom-fp16",
  };
  EXPECT_EQ(dirs, expected);
  // With no names given, the folder's own name is used: "fast-conformer-de-int8" leads to the
  // de-gpu role, then to the fp16 sibling in root/m, then to the same name below the installed
  // root.
  const auto elsewhere = fp16_candidate_dirs(places_, root() / "m" / "fast-conformer-de-int8", {});
  const std::vector<fs::path> expected_elsewhere{
      places_.content_root / "speech" / "legacy" / "de-gpu",
      root() / "m" / "fast-conformer-de-fp16",
      installed_asr_root(places_) / "fast-conformer-de-fp16",
  };
  EXPECT_EQ(elsewhere, expected_elsewhere);
}

TEST_F(ModelLocations, TransducerFilesPreferTheFp16SubfolderAndNeedTokens) {
  const fs::path dir = installed_asr_root(places_) / "zipformer-en";
  for (const char* name : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"}) {
    put(dir / name);
  }
  EXPECT_EQ(find_transducer_files(places_, dir, {"zipformer-en"}), std::nullopt);  // no tokens.txt
  put(dir / "tokens.txt", "a 0\n");
  EXPECT_EQ(find_transducer_files(places_, dir, {"zipformer-en"}),
            (TransducerFiles{dir / "encoder.int8.onnx", dir / "decoder.int8.onnx", dir / "joiner.int8.onnx",
                             dir / "tokens.txt"}));
  for (const char* name : {"encoder.fp16.onnx", "decoder.fp16.onnx", "joiner.fp16.onnx"}) {
    put(dir / "fp16" / name);
  }
  // The fp16 subfolder has no tokens.txt, so its weights are paired with the one from the parent
  // folder.
  EXPECT_EQ(find_transducer_files(places_, dir, {"zipformer-en"}),
            (TransducerFiles{dir / "fp16" / "encoder.fp16.onnx", dir / "fp16" / "decoder.fp16.onnx",
                             dir / "fp16" / "joiner.fp16.onnx", dir / "tokens.txt"}));
}

TEST_F(ModelLocations, TransducerEntryFallsBackToInt8NamesAndFindsItsVocabulary) {
  const std::vector<std::string> names{"transducer-x", "transducer-y"};
  const fs::path dir = installed_asr_root(places_) / "transducer-x";
  // Weights without tokens.txt: no file set, the int8 names in the first name's folder.
  for (const char* name : {"encoder-epoch-9.onnx", "decoder-epoch-9.onnx", "joiner-epoch-9.onnx", "bpe.vocab"}) {
    put(dir / name);
  }
  auto entry = transducer_entry_files(places_, names);
  EXPECT_EQ(entry.dir, dir);
  // The epoch-9 weights do not count without tokens, so the entry names int8 files that are not on
  // disk. A caller cannot take a filled entry as proof that the files exist.
  EXPECT_EQ(entry.files, (TransducerFiles{dir / "encoder.int8.onnx", dir / "decoder.int8.onnx",
                                          dir / "joiner.int8.onnx", dir / "tokens.txt"}));
  EXPECT_EQ(transducer_bpe_vocab(entry), dir / "bpe.vocab");

  put(dir / "tokens.txt", "a 0\n");
  entry = transducer_entry_files(places_, names);
  EXPECT_EQ(entry.files.encoder, dir / "encoder-epoch-9.onnx");
  // FP16 files in a sibling folder with their own tokens: the vocabulary must lie beside that encoder.
  const fs::path fp16 = installed_asr_root(places_) / "transducer-x-fp16";
  for (const char* name : {"encoder.fp16.onnx", "decoder.fp16.onnx", "joiner.fp16.onnx", "tokens.txt"}) {
    put(fp16 / name);
  }
  entry = transducer_entry_files(places_, names);
  EXPECT_EQ(entry.files, (TransducerFiles{fp16 / "encoder.fp16.onnx", fp16 / "decoder.fp16.onnx",
                                          fp16 / "joiner.fp16.onnx", fp16 / "tokens.txt"}));
  EXPECT_EQ(transducer_bpe_vocab(entry), std::nullopt);
  put(fp16 / "bpe.vocab");
  // The entry was not looked up again, so the vocabulary is searched on disk at the time of this
  // call.
  EXPECT_EQ(transducer_bpe_vocab(entry), fp16 / "bpe.vocab");
}

TEST_F(ModelLocations, CtcModelPrefersFp16WhereverItIsInstalled) {
  const std::vector<std::string> names{"fast-conformer-de-int8", "nemo-de-ctc"};
  const fs::path dir = installed_asr_root(places_) / "nemo-de-ctc";
  // Nothing installed: the role folder, "model.int8.onnx" there, no bpe.
  auto entry = fast_conformer_ctc_files(places_, names);
  const fs::path role = places_.content_root / "speech" / "legacy" / "de";
  EXPECT_EQ(entry.model, role / "model.int8.onnx");
  EXPECT_FALSE(entry.bpe);

  // Rows are cumulative, so each model file must win over those before it: plain, int8, fp16 in
  // the sibling folder, fp16 beside the others, fp16 in the subfolder. The row that adds the
  // sibling's tokens.txt keeps the model and changes only the tokens path.
  const struct {
    const char* installed;  // added to what the rows before installed
    fs::path model, tokens;
  } steps[] = {
      {"nemo-de-ctc/model.onnx", dir / "model.onnx", dir / "tokens.txt"},
      {"nemo-de-ctc/model.int8.onnx", dir / "model.int8.onnx", dir / "tokens.txt"},
      // FP16 candidate folder of the second name, without tokens of its own.
      {"nemo-de-ctc-fp16/model.fp16.onnx", installed_asr_root(places_) / "nemo-de-ctc-fp16" / "model.fp16.onnx",
       dir / "tokens.txt"},
      {"nemo-de-ctc-fp16/tokens.txt", installed_asr_root(places_) / "nemo-de-ctc-fp16" / "model.fp16.onnx",
       installed_asr_root(places_) / "nemo-de-ctc-fp16" / "tokens.txt"},
      {"nemo-de-ctc/model.fp16.onnx", dir / "model.fp16.onnx", dir / "tokens.txt"},
      {"nemo-de-ctc/fp16/model.fp16.onnx", dir / "fp16" / "model.fp16.onnx", dir / "tokens.txt"},
  };
  put(dir / "tokens.txt", "a 0\n");
  put(dir / "bpe.vocab");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.installed);
    put(installed_asr_root(places_) / step.installed);
    entry = fast_conformer_ctc_files(places_, names);
    EXPECT_EQ(entry.dir, dir);
    EXPECT_EQ(entry.model, step.model);
    EXPECT_EQ(entry.tokens, step.tokens);
    // bpe.vocab lies only in the nemo-de-ctc folder, and the flag stays true even while the model
    // comes from the fp16 sibling. It follows entry.dir, which does not change either.
    EXPECT_TRUE(entry.bpe);
  }
}

}  // namespace
}  // namespace kavrel::models
