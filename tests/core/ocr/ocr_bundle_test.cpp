/*
 * Checks that OCR model files are accepted only when their SHA-256 digests match, and that a
 * refusal carries the right code, file name and message. The fixture writes tiny files whose
 * digests are listed here and passes those digests to the verifiers; later tests use the built-in
 * digests, one of them on the real model folder. Each test damages, removes or replaces files and
 * then verifies. Since the first failing file decides the result, table tests call reset() before
 * each row so that damage from one row cannot hide the next.
 */
#include "core/ocr/ocr_bundle.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/ocr_models/ocr_models.h"

#include <optional>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace kavrel::ocr_bundle {
namespace {

namespace fs = std::filesystem;

// Small stand-ins for the model files, with their SHA-256 digests.
constexpr std::string_view kDetOnnx = "det model\n";
constexpr std::string_view kRecOnnx = "rec model\n";
constexpr std::string_view kDetYml = "det: yml\n";
constexpr std::string_view kRecYml = "rec: yml\n";
constexpr std::string_view kCyrRecOnnx = "cyrillic rec model\n";
constexpr std::string_view kCyrRecYml = "cyrillic: yml\n";

// Tied to the contents above: changing a constant without its digest makes the intact files fail.
constexpr V6BundleDigests kV6Digests{
    "3dcf9d4e13efd8208ec948ac0a36dab318fd2bbab40e5dc8266976a0bcb929d5",
    "befdd016702083d9a8fca646e089328e495eeff7380d1c0e43123350de4095a0",
    "531956e09134dba89d33444a5e06054a6b6bcb085041dcc2b74bcfcd7b7fcdab",
    "3027f037d874effa23b3a403d09610373226bb59724e1fa7edcaa42087039cbd",
};
constexpr CyrillicPackDigests kCyrDigests{
    "cf092e4e369870ce99ca33a87e53881154e6694ca8b460318e4d0409bd02ed20",
    "07ae7e67df284f81f4cc29cdb61fb8dfb9c8b402074a84bdb50e0f9d43adbfa5",
};

// The two verifiers start at different levels: verify_v6_bundle() gets models_ and looks in
// v6-small below it, while verify_cyrillic_pack() gets the pack folder itself.
class OcrBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = kavrel::testing::TempDir::create("kavrel-ocr-bundle-");
    ASSERT_TRUE(created) << created.error();
    tmp_.emplace(std::move(*created));
    root_ = tmp_->path();
    models_ = root_ / "models";
    v6_ = models_ / "v6-small";
    pack_ = root_ / "cyrillic";
    fs::create_directories(v6_);
    fs::create_directories(pack_);
    write(v6_ / "det.onnx", kDetOnnx);
    write(v6_ / "rec.onnx", kRecOnnx);
    write(v6_ / "det.yml", kDetYml);
    write(v6_ / "rec.yml", kRecYml);
    write(pack_ / "rec.onnx", kCyrRecOnnx);
    write(pack_ / "rec.yml", kCyrRecYml);
  }

  void TearDown() override {
    tmp_.reset();
  }

  // A fresh bundle and pack, for each row of a table.
  void reset() {
    TearDown();
    SetUp();
  }

  // Replaces the whole file, byte for byte. The stream closes on return, so the contents are
  // written out before a verifier reads them. It is static, like replace_with_directory(), so that
  // the captureless lambdas in the presence table can call it.
  static void write(const fs::path& path, std::string_view contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
  }

  static void replace_with_directory(const fs::path& path) {
    // The old file has to go first, as a directory cannot be created over it.
    fs::remove(path);
    fs::create_directory(path);
  }

  fs::path root_, models_, v6_, pack_;
  std::optional<kavrel::testing::TempDir> tmp_;
};

void expect_error(const std::expected<void, BundleError>& result, BundleErrc code, std::string_view file,
                  std::string_view message) {
  // Reading error() from a result that holds a value is undefined, so this stops the helper. It
  // returns only from here; the calling test goes on.
  ASSERT_FALSE(result.has_value()) << "expected a failure for " << file;
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().file, file);
  EXPECT_EQ(result.error().message, message);
}

TEST_F(OcrBundleTest, IntactFilesPass) {
  EXPECT_TRUE(verify_v6_bundle(models_, kV6Digests).has_value());
  EXPECT_TRUE(verify_cyrillic_pack(pack_, kCyrDigests).has_value());
}

TEST_F(OcrBundleTest, OneChangedByteNamesTheFile) {
  struct Case {
    std::string_view file;
    std::string_view damaged;
  };
  // Covers a changed letter, a changed last byte and a shortened file, so neither an equal length
  // nor an equal beginning is enough to pass.
  const Case cases[] = {
      {"det.onnx", "det modeL\n"},
      {"rec.onnx", "rec model\r"},
      {"det.yml", "det: yml"},  // one byte short
      {"rec.yml", "rec: ym1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Without this, det.onnx would still be damaged in the second row and would be reported
    // instead of rec.onnx.
    reset();
    write(v6_ / c.file, c.damaged);
    expect_error(verify_v6_bundle(models_, kV6Digests), BundleErrc::digest_mismatch, c.file,
                 "PP-OCRv6 integrity check failed for " + std::string(c.file) +
                     ". Run scripts/fetch-ocr-v6.ps1 to repair the bundle.");
  }
}

TEST_F(OcrBundleTest, MissingFileIsAReadFailureEvenWhenLaterFilesAreDamaged) {
  fs::remove(v6_ / "det.onnx");
  write(v6_ / "rec.onnx", "damaged");
  write(v6_ / "rec.yml", "damaged");
  expect_error(verify_v6_bundle(models_, kV6Digests), BundleErrc::read_failed, "det.onnx",
               "OCR bundle det.onnx: No such file or directory");
}

// The damaged rec.onnx is reported although det.yml is missing, so files are read and compared one
// at a time, with no earlier pass that looks for missing ones.
TEST_F(OcrBundleTest, FilesAreCheckedInOrderAndTheFirstFailureWins) {
  write(v6_ / "rec.onnx", "damaged");
  fs::remove(v6_ / "det.yml");
  expect_error(verify_v6_bundle(models_, kV6Digests), BundleErrc::digest_mismatch, "rec.onnx",
               "PP-OCRv6 integrity check failed for rec.onnx. Run scripts/fetch-ocr-v6.ps1 to repair the bundle.");
}

// A missing folder has no error of its own; it shows up as its first file, det.onnx, being
// missing.
TEST_F(OcrBundleTest, MissingBundleFolderIsAReadFailure) {
  fs::remove_all(v6_);
  expect_error(verify_v6_bundle(models_, kV6Digests), BundleErrc::read_failed, "det.onnx",
               "OCR bundle det.onnx: No such file or directory");
}

TEST_F(OcrBundleTest, DirectoryInPlaceOfAFileIsAReadFailure) {
  replace_with_directory(v6_ / "det.yml");
  expect_error(verify_v6_bundle(models_, kV6Digests), BundleErrc::read_failed, "det.yml",
               "OCR bundle det.yml: Is a directory");

  replace_with_directory(pack_ / "rec.onnx");
  expect_error(verify_cyrillic_pack(pack_, kCyrDigests), BundleErrc::read_failed, "rec.onnx",
               "Cyrillic OCR pack rec.onnx: Is a directory");
}

// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so a
// plain open would hang the test rather than fail it.
TEST_F(OcrBundleTest, FifoInPlaceOfAFileIsRefusedWithoutBlocking) {
  fs::remove(v6_ / "rec.onnx");
  ASSERT_EQ(::mkfifo((v6_ / "rec.onnx").c_str(), 0600), 0);
  expect_error(verify_v6_bundle(models_, kV6Digests), BundleErrc::read_failed, "rec.onnx",
               "OCR bundle rec.onnx: not a regular file");
}

// Links are followed, even to a target outside the models folder. The built-in digest test below
// relies on this when it links the shipped files instead of copying them.
TEST_F(OcrBundleTest, SymlinkToAnIntactFileIsRead) {
  fs::rename(v6_ / "det.onnx", root_ / "det.onnx");
  fs::create_symlink(root_ / "det.onnx", v6_ / "det.onnx");
  EXPECT_TRUE(verify_v6_bundle(models_, kV6Digests).has_value());
}

TEST_F(OcrBundleTest, CyrillicPackFailuresNameTheFile) {
  write(pack_ / "rec.onnx", "cyrillic rec modeL\n");
  expect_error(verify_cyrillic_pack(pack_, kCyrDigests), BundleErrc::digest_mismatch, "rec.onnx",
               "Cyrillic OCR pack integrity check failed for rec.onnx");

  // rec.onnx is checked before rec.yml, so it must be intact again for the second failure to be
  // seen.
  write(pack_ / "rec.onnx", kCyrRecOnnx);
  fs::remove(pack_ / "rec.yml");
  expect_error(verify_cyrillic_pack(pack_, kCyrDigests), BundleErrc::read_failed, "rec.yml",
               "Cyrillic OCR pack rec.yml: No such file or directory");
}

TEST_F(OcrBundleTest, ExpectedDigestsCompareExactly) {
  // An empty digest means the build ships no such file; a digest in capitals
  // is not the stored form. Either refuses an intact file.
  V6BundleDigests no_rec = kV6Digests;
  no_rec.rec_onnx = "";
  expect_error(verify_v6_bundle(models_, no_rec), BundleErrc::digest_mismatch, "rec.onnx",
               "PP-OCRv6 integrity check failed for rec.onnx. Run scripts/fetch-ocr-v6.ps1 to repair the bundle.");

  CyrillicPackDigests upper = kCyrDigests;
  // The same digits as in kCyrDigests; only the case of the letters differs.
  upper.rec_yml = "07AE7E67DF284F81F4CC29CDB61FB8DFB9C8B402074A84BDB50E0F9D43ADBFA5";
  expect_error(verify_cyrillic_pack(pack_, upper), BundleErrc::digest_mismatch, "rec.yml",
               "Cyrillic OCR pack integrity check failed for rec.yml");
}

// A file of no bytes is not taken for a missing or unreadable one; it passes when the expected
// digest is that of empty input.
TEST_F(OcrBundleTest, EmptyFileIsHashedLikeAnyOther) {
  write(v6_ / "det.yml", "");
  V6BundleDigests digests = kV6Digests;
  digests.det_yml = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";  // SHA-256 of nothing
  EXPECT_TRUE(verify_v6_bundle(models_, digests).has_value());
}

TEST_F(OcrBundleTest, PublicChecksUseTheBuiltInDigests) {
  for (std::string_view d : {built_in_v6_digests().det_onnx, built_in_v6_digests().rec_onnx,
                             built_in_v6_digests().det_yml, built_in_v6_digests().rec_yml,
                             built_in_cyrillic_digests().rec_onnx, built_in_cyrillic_digests().rec_yml}) {
    // 64 lowercase hex digits are the 32 bytes of a SHA-256. Capitals would never match, because
    // digests are compared exactly.
    EXPECT_TRUE(d.size() == 64 && d.find_first_not_of("0123456789abcdef") == d.npos) << d;
  }
  // The overload without digests must give the same outcome as passing the built-in ones
  // explicitly. The test compares the two results and does not require either outcome.
  const auto v6 = verify_v6_bundle(models_);
  const auto v6_built_in = verify_v6_bundle(models_, built_in_v6_digests());
  ASSERT_EQ(v6.has_value(), v6_built_in.has_value());
  if (!v6) {
    EXPECT_EQ(v6.error().message, v6_built_in.error().message);
  }

  const auto cyr = verify_cyrillic_pack(pack_);
  const auto cyr_built_in = verify_cyrillic_pack(pack_, built_in_cyrillic_digests());
  ASSERT_EQ(cyr.has_value(), cyr_built_in.has_value());
  if (!cyr) {
    EXPECT_EQ(cyr.error().message, cyr_built_in.error().message);
  }
}

// The shipped layout passes the built-in check; a copy of it with one file
// changed by one byte, or swapped for another model, is refused naming the file.
TEST_F(OcrBundleTest, BuiltInDigestsAcceptTheShippedLayoutOnly) {
  const fs::path shipped = kavrel::test::ocr_model_dir();
  // The message text is evaluated only when the check fails, so error() is never called on a
  // success.
  ASSERT_TRUE(verify_v6_bundle(shipped)) << verify_v6_bundle(shipped).error().message;
  ASSERT_TRUE(verify_cyrillic_pack(shipped / "cyrillic")) << verify_cyrillic_pack(shipped / "cyrillic").error().message;

  enum class Spoil { flip_last_byte, other_model, missing };
  const struct {
    const char* file;  // below the model folder
    Spoil spoil;
    BundleErrc code;
    const char* message;
  } cases[] = {
      {"v6-small/det.onnx", Spoil::flip_last_byte, BundleErrc::digest_mismatch,
       "PP-OCRv6 integrity check failed for det.onnx. Run scripts/fetch-ocr-v6.ps1 to repair the bundle."},
      {"v6-small/rec.onnx", Spoil::other_model, BundleErrc::digest_mismatch,
       "PP-OCRv6 integrity check failed for rec.onnx. Run scripts/fetch-ocr-v6.ps1 to repair the bundle."},
      {"v6-small/det.yml", Spoil::flip_last_byte, BundleErrc::digest_mismatch,
       "PP-OCRv6 integrity check failed for det.yml. Run scripts/fetch-ocr-v6.ps1 to repair the bundle."},
      {"v6-small/rec.yml", Spoil::flip_last_byte, BundleErrc::digest_mismatch,
       "PP-OCRv6 integrity check failed for rec.yml. Run scripts/fetch-ocr-v6.ps1 to repair the bundle."},
      {"v6-small/rec.yml", Spoil::missing, BundleErrc::read_failed, "OCR bundle rec.yml: No such file or directory"},
      {"cyrillic/rec.onnx", Spoil::other_model, BundleErrc::digest_mismatch,
       "Cyrillic OCR pack integrity check failed for rec.onnx"},
      {"cyrillic/rec.yml", Spoil::flip_last_byte, BundleErrc::digest_mismatch,
       "Cyrillic OCR pack integrity check failed for rec.yml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Gives a new root_, so the folder built below starts without links or spoiled files from the
    // previous row.
    reset();
    // The shipped files linked into a fresh folder; the one under test copied and spoiled.
    const fs::path copy = root_ / "shipped";
    for (const char* f : {"v6-small/det.onnx", "v6-small/rec.onnx", "v6-small/det.yml", "v6-small/rec.yml",
                          "cyrillic/rec.onnx", "cyrillic/rec.yml"}) {
      fs::create_directories((copy / f).parent_path());
      // Compared as string_view because two char pointers would compare addresses, not text. The
      // skipped file is copied below or, for Spoil::missing, simply left out.
      if (std::string_view(f) != c.file) fs::create_symlink(shipped / f, copy / f);
    }
    if (c.spoil == Spoil::flip_last_byte) {
      // A real copy, since writing through a link would change the shipped model itself.
      fs::copy_file(shipped / c.file, copy / c.file);
      std::fstream f(copy / c.file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(-1, std::ios::end);
      const char last = static_cast<char>(f.get());
      // Reading moved the position past the last byte, and a file stream needs a seek between
      // reading and writing anyway. Going back one byte makes put() overwrite that byte instead of
      // appending.
      f.seekp(-1, std::ios::end);
      // Flips the lowest bit, for example 0x0A to 0x0B, so the size stays the same and only the
      // digest can reveal the change.
      f.put(static_cast<char>(last ^ 0x01));
    } else if (c.spoil == Spoil::other_model) {
      // A complete model under the expected file name, but from another folder: being a genuine
      // model file is not enough.
      fs::copy_file(shipped / "ko" / "rec.onnx", copy / c.file);
    }
    const bool v6 = std::string_view(c.file).starts_with("v6-small/");
    // Errors carry the bare file name, so "v6-small/det.onnx" is expected as "det.onnx".
    const fs::path name = fs::path(c.file).filename();
    expect_error(v6 ? verify_v6_bundle(copy) : verify_cyrillic_pack(copy / "cyrillic"), c.code, name.string(),
                 c.message);
    // The other check still passes: only the spoiled file is refused.
    EXPECT_TRUE(v6 ? verify_cyrillic_pack(copy / "cyrillic").has_value() : verify_v6_bundle(copy).has_value());
  }
}

TEST_F(OcrBundleTest, CyrillicPackPresenceNeedsBothRegularFiles) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture the fixture and get its
    // folders as arguments.
    void (*arrange)(const fs::path& pack, const fs::path& root);
    bool present;
  };
  const Case cases[] = {
      {"both files", [](const fs::path&, const fs::path&) {}, true},
      {"damaged contents are not checked", [](const fs::path& p, const fs::path&) { write(p / "rec.yml", "x"); },
       true},
      {"only rec.onnx", [](const fs::path& p, const fs::path&) { fs::remove(p / "rec.yml"); }, false},
      {"only rec.yml", [](const fs::path& p, const fs::path&) { fs::remove(p / "rec.onnx"); }, false},
      {"rec.yml is a directory", [](const fs::path& p, const fs::path&) { replace_with_directory(p / "rec.yml"); },
       false},
      {"symlink to a regular file",
       [](const fs::path& p, const fs::path& r) {
         fs::rename(p / "rec.onnx", r / "target.onnx");
         fs::create_symlink(r / "target.onnx", p / "rec.onnx");
       },
       true},
      {"dangling symlink",
       [](const fs::path& p, const fs::path& r) {
         // The link itself exists but its target does not, so the pack counts as absent.
         fs::remove(p / "rec.onnx");
         fs::create_symlink(r / "nowhere.onnx", p / "rec.onnx");
       },
       false},
      {"no folder", [](const fs::path& p, const fs::path&) { fs::remove_all(p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    c.arrange(pack_, root_);
    EXPECT_EQ(cyrillic_pack_files_present(pack_), c.present);
  }
}

}  // namespace
}  // namespace kavrel::ocr_bundle
