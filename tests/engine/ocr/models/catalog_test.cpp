// The OCR model folder search and folder tests.

#include "engine/ocr/models/catalog.h"

#include <gtest/gtest.h>

#include "tests/support/common/temp_dir.h"

namespace kavrel::ocr {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The five names that make a main set complete. The spoiled cases below each break one of them, so
// a name added here is laid by every test that uses lay_main_set.
constexpr const char* kMainFiles[] = {"det.onnx", "rec.onnx", "det.yml", "rec.yml", "manifest.json"};

// A complete main set in folder/"v6-small".
void lay_main_set(const fs::path& folder) {
  // No test creates "v6-small" or its parents first, so this relies on write_file making missing
  // folders.
  for (const char* name : kMainFiles) write_file(folder / "v6-small" / name);
}

// GoogleTest builds a new fixture object for each test, so each one starts from its own empty
// temporary folder and no model set carries over.
class OcrCatalog : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }
  testing::TempDir dir_ = *testing::TempDir::create("kavrel-ocr-catalog-");
};

TEST_F(OcrCatalog, MainSetNeedsEveryFileAsARegularFile) {
  const struct {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each gets the set
    // folder itself, not its parent.
    void (*spoil)(const fs::path& set);
    bool present;
  } cases[] = {
      {"complete", [](const fs::path&) {}, true},
      // The service never opens manifest.json, but the set is incomplete without it.
      {"no manifest", [](const fs::path& s) { fs::remove(s / "manifest.json"); }, false},
      {"no rec.yml", [](const fs::path& s) { fs::remove(s / "rec.yml"); }, false},
      {"det.onnx a folder",
       [](const fs::path& s) {
         // The file has to go first: create_directory and create_symlink both fail when a regular
         // file already holds the name.
         fs::remove(s / "det.onnx");
         fs::create_directory(s / "det.onnx");
       },
       false},
      {"det.onnx dangling link",
       [](const fs::path& s) {
         fs::remove(s / "det.onnx");
         fs::create_symlink(s / "gone.onnx", s / "det.onnx");
       },
       false},
      {"det.onnx link to a file",
       [](const fs::path& s) {
         // The real file stays in the set under another name, so the link resolves to a regular
         // file and the set still counts as complete. With the dangling link above, this shows
         // that links are followed and judged by their target.
         fs::rename(s / "det.onnx", s / "real.onnx");
         fs::create_symlink(s / "real.onnx", s / "det.onnx");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case text doubles as the folder name, so it must be unique and valid in a path. A
    // repeated text would reuse a set that an earlier case had spoiled.
    const fs::path folder = root() / c.what;
    lay_main_set(folder);
    c.spoil(folder / "v6-small");
    EXPECT_EQ(catalog::paddle_files_present(folder), c.present);
    EXPECT_EQ(catalog::paddle_folder_test(folder), c.present);
  }
  EXPECT_FALSE(catalog::paddle_files_present(root() / "nowhere"));
}

TEST_F(OcrCatalog, FindPaddleDirTriesRootThenPaddleThenOcrPaddle) {
  EXPECT_EQ(catalog::find_paddle_dir(root()), std::nullopt);
  // The copies are laid from the last place searched to the first and none is removed, so each new
  // answer proves that its place beats those already filled. In the opposite order the root copy
  // would hide the other two.
  lay_main_set(root() / "ocr" / "paddle");
  EXPECT_EQ(catalog::find_paddle_dir(root()), root() / "ocr" / "paddle");
  lay_main_set(root() / "paddle");
  EXPECT_EQ(catalog::find_paddle_dir(root()), root() / "paddle");
  lay_main_set(root());
  EXPECT_EQ(catalog::find_paddle_dir(root()), root());
}

TEST_F(OcrCatalog, ModelPathsTakeKoreanAndCyrillicOnlyWhenComplete) {
  const fs::path m = root() / "m";
  EXPECT_EQ(catalog::model_paths_in(m), std::nullopt);
  lay_main_set(m);
  EXPECT_EQ(catalog::model_paths_in(m), (OcrModelPaths{m, std::nullopt, std::nullopt}));

  // A Korean model without its dictionary is no Korean pack.
  write_file(m / "ko" / "korean_PP-OCRv3_rec_infer.onnx");
  // The model lookup succeeds without the dictionary; only model_paths_in asks for both.
  EXPECT_EQ(catalog::korean_rec_model(m / "ko"), m / "ko" / "korean_PP-OCRv3_rec_infer.onnx");
  EXPECT_EQ(catalog::model_paths_in(m)->korean_dir, std::nullopt);
  write_file(m / "ko" / "korean_dict.txt");
  EXPECT_EQ(catalog::model_paths_in(m)->korean_dir, m / "ko");
  // With both model names present, the short one is chosen.
  write_file(m / "ko" / "rec.onnx");
  EXPECT_EQ(catalog::korean_rec_model(m / "ko"), m / "ko" / "rec.onnx");

  write_file(m / "cyrillic" / "rec.onnx");
  EXPECT_EQ(catalog::model_paths_in(m)->cyrillic_dir, std::nullopt);
  // A folder named rec.yml does not complete the pack. It is removed afterwards so that a file can
  // take its name.
  fs::create_directory(m / "cyrillic" / "rec.yml");
  EXPECT_EQ(catalog::model_paths_in(m)->cyrillic_dir, std::nullopt);
  fs::remove(m / "cyrillic" / "rec.yml");
  write_file(m / "cyrillic" / "rec.yml");
  EXPECT_EQ(catalog::model_paths_in(m), (OcrModelPaths{m, m / "ko", m / "cyrillic"}));
}

TEST_F(OcrCatalog, CyrillicPackSitsInTheFolderOrItsCyrillicSubfolder) {
  const fs::path pack = root() / "pack";
  EXPECT_FALSE(catalog::cyrillic_folder_test(pack));
  write_file(pack / "cyrillic" / "rec.onnx");
  write_file(pack / "cyrillic" / "rec.yml");
  EXPECT_EQ(catalog::cyrillic_pack_dir(pack), pack / "cyrillic");
  // Both places now hold a full pack, and the folder itself wins over its subfolder.
  write_file(pack / "rec.onnx");
  write_file(pack / "rec.yml");
  EXPECT_EQ(catalog::cyrillic_pack_dir(pack), pack);
  EXPECT_TRUE(catalog::cyrillic_folder_test(pack));
}

TEST(OcrCatalogLanguages, CyrillicCodesAreExactTwoLetterCodes) {
  for (const char* code : {"ru", "uk", "be", "bg", "sr", "mk", "kk", "ky", "tg", "mn", "ba", "tt"}) {
    EXPECT_TRUE(catalog::is_cyrillic_language(code)) << code;
  }
  // Upper case, a region suffix, a three-letter code, an empty string and single letters are all
  // refused, so callers must pass the bare lower-case code.
  for (const char* code : {"RU", "Ru", "ru-RU", "rus", "en", "", "r", "u"}) {
    EXPECT_FALSE(catalog::is_cyrillic_language(code)) << code;
  }
}

TEST_F(OcrCatalog, MachineFolderSearchOrder) {
  // bundle_dir and override_root start unset. As sets are only added, each expectation also shows
  // which earlier copies the new one outranks.
  catalog::SearchPlaces places;
  places.store_root = root() / "data" / "models";
  places.content_root = root() / "data" / "content";
  places.current_dir = root() / "cwd";
  EXPECT_EQ(catalog::paddle_model_dir(places), std::nullopt);

  // The data folder's copy: the role layout's place wins over the older location.
  lay_main_set(places.store_root / "ocr" / "paddle");
  EXPECT_EQ(catalog::paddle_model_dir(places), places.store_root / "ocr" / "paddle");
  lay_main_set(places.content_root / "screen" / "text");
  EXPECT_EQ(catalog::paddle_model_dir(places), places.content_root / "screen" / "text");

  // Without an installation, the working folder's models folder comes before the data folder.
  lay_main_set(places.current_dir / "models" / "ocr" / "paddle");
  EXPECT_EQ(catalog::paddle_model_dir(places), places.current_dir / "models" / "ocr" / "paddle");

  // The shipped copy wins over everything; a seed copy in the role layout replaces its legacy place.
  places.bundle_dir = root() / "share";
  // The bundle folder holds no models yet, but setting it already changes the answer: the working
  // folder's copy, still on disk, is passed over and the content root's is found.
  EXPECT_EQ(catalog::paddle_model_dir(places), places.content_root / "screen" / "text");
  lay_main_set(*places.bundle_dir / "models" / "ocr" / "paddle");
  EXPECT_EQ(catalog::paddle_model_dir(places), *places.bundle_dir / "models" / "ocr" / "paddle");
  lay_main_set(*places.bundle_dir / "seed" / "screen" / "text");
  EXPECT_EQ(catalog::paddle_model_dir(places), *places.bundle_dir / "seed" / "screen" / "text");

  // The override root's neighbour of "asr" is the second candidate.
  places.bundle_dir.reset();
  places.override_root = root() / "override";
  lay_main_set(*places.override_root / "ocr" / "paddle");
  EXPECT_EQ(catalog::paddle_model_dir(places), *places.override_root / "ocr" / "paddle");
}

}  // namespace
}  // namespace kavrel::ocr
