// The integrity sidecar the resource manager leaves in an installed folder:
// reading it, comparing its sizes with the disk, and its part in the model check.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/log/log.h"
#include "engine/models/integrity.h"
#include "engine/models/model_files.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::models {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps newlines from being translated, so the size on disk equals the length of the
// string, which the size checks depend on. The temporary stream closes the file before the
// function returns.
void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream{path, std::ios::binary} << bytes;
}

// The entries are pasted in as raw JSON, so the caller joins them with commas and can also pass a
// malformed entry. An empty string gives an empty list.
std::string sidecar_with(const std::string& files) {
  return R"({"schema_version":1,"resource_id":"asr/zipformer-ja","version":"2024.08.01",)"
         R"("recorded_at":"2026-12-01T10:00:00Z","files":[)" +
         files + "]}";
}

// The path is not escaped, so it must not contain quotes or backslashes. The digest is the same
// for each entry, since the tests that use it look at sizes.
std::string file_entry(const std::string& path, std::uint64_t size) {
  return R"({"path":")" + path + R"(","size":)" + std::to_string(size) + R"(,"sha256":"00"})";
}

class Integrity : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so dir() can dereference temp_
  // without a check.
  void SetUp() override {
    auto created = kavrel::testing::TempDir::create("integrity-");
    ASSERT_TRUE(created.has_value());
    temp_ = std::make_unique<kavrel::testing::TempDir>(std::move(*created));
  }
  fs::path dir() const { return temp_->path(); }
  // Opening the file for writing truncates it, so each call replaces the sidecar of the step
  // before.
  void sidecar(const std::string& text) const { write_bytes(dir() / ".kavrel-integrity.json", text); }

  std::unique_ptr<kavrel::testing::TempDir> temp_;
};

// Reading has three outcomes: an error, a success without a record when there is no sidecar, and a
// success with one. Callers have to check both layers.
TEST_F(Integrity, ReadingTheSidecar) {
  auto none = integrity::read_sidecar(dir());
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_EQ(*none, std::nullopt);

  // Neither listed file exists in the folder. Reading does not look at them; that is left to
  // verify_sizes.
  sidecar(sidecar_with(file_entry("encoder.int8.onnx", 2048) + "," + file_entry("sub/tokens.txt", 0)));
  auto read = integrity::read_sidecar(dir());
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->resource_id, "asr/zipformer-ja");
  EXPECT_EQ((*read)->files, (std::vector<integrity::FileRecord>{{"encoder.int8.onnx", 2048, "00"},
                                                                {"sub/tokens.txt", 0, "00"}}));
  sidecar(sidecar_with(""));
  read = integrity::read_sidecar(dir());
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_TRUE((*read)->files.empty());
}

TEST_F(Integrity, SidecarsThatDoNotReadAreErrors) {
  const struct {
    const char* name;
    std::string text;
    // An empty part is found in any text, so those rows check only that reading fails. A size of
    // 1.0 is refused although it is a whole number, and paths that leave the folder are refused on
    // reading, before a size is compared.
    const char* message_part;
  } cases[] = {
      {"not JSON", "{not json", ""},
      {"no files", R"({"schema_version":1,"resource_id":"a","version":"1","recorded_at":"x"})",
       "missing field `files`"},
      {"float size", sidecar_with(R"({"path":"a.onnx","size":1.0,"sha256":"00"})"), ""},
      {"file without digest", sidecar_with(R"({"path":"a.onnx","size":1})"), "missing field `sha256`"},
      {"absolute path", sidecar_with(file_entry("/etc/passwd", 1)), "leaves the folder: /etc/passwd"},
      {"climbs out", sidecar_with(file_entry("../other/model.onnx", 1)), "leaves the folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sidecar(c.text);
    auto read = integrity::read_sidecar(dir());
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().text().find(c.message_part), std::string::npos) << read.error().text();
  }
  // Something that is not a file under the sidecar's name cannot be read either.
  fs::remove(dir() / ".kavrel-integrity.json");
  fs::create_directory(dir() / ".kavrel-integrity.json");
  EXPECT_FALSE(integrity::read_sidecar(dir()).has_value());
}

TEST_F(Integrity, SizesAreComparedInRecordOrderUntilTheFirstProblem) {
  write_bytes(dir() / "a.onnx", std::string(10, 'a'));
  write_bytes(dir() / "b.onnx", std::string(12, 'b'));
  write_bytes(dir() / "tokens.txt", "t");
  const auto path = [&](const char* name) { return (dir() / name).string(); };
  const struct {
    const char* name;
    // In the "missing" row a.onnx matches, gone.onnx stops the check, and the wrong size of
    // b.onnx, 1 against 12, is never reported. In "size differs" b.onnx comes first and hides the
    // missing file. The digests are empty because they play no part here.
    std::vector<integrity::FileRecord> files;
    std::string expected;  // empty: sound
  } cases[] = {
      {"all match", {{"a.onnx", 10, ""}, {"b.onnx", 12, ""}}, ""},
      {"no files", {}, ""},
      {"missing", {{"a.onnx", 10, ""}, {"gone.onnx", 5, ""}, {"b.onnx", 1, ""}}, "file missing: " + path("gone.onnx")},
      {"size differs", {{"b.onnx", 10, ""}, {"gone.onnx", 5, ""}},
       "size mismatch for " + path("b.onnx") + ": recorded 10 but on disk 12"},
      {"path through a file", {{"tokens.txt/x", 1, ""}}, "io error at " + path("tokens.txt/x") + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    integrity::IntegrityRecord record;
    record.files = c.files;
    const auto verified = integrity::verify_sizes(record, dir());
    if (c.expected.empty()) {
      EXPECT_TRUE(verified.has_value()) << verified.error().text();
    } else {
      ASSERT_FALSE(verified.has_value());
      // rfind with position 0 tests for a prefix. The io error row needs this, as its expected
      // text stops where the cause begins.
      EXPECT_EQ(verified.error().text().rfind(c.expected, 0), 0u) << verified.error().text();
    }
  }
}

TEST_F(Integrity, ModelCheckComparesTheSidecarOfTheFirstWeightFolder) {
  // The length 4 is given because a string built from the bare literal would end at its first zero
  // byte. 4 + 2044 makes 2048 bytes, the size recorded below.
  const std::string onnx_like = std::string{"\x08\x00\x00\x00", 4} + std::string(2044, '\x01');
  for (const char* name : {"encoder.onnx", "decoder.onnx", "joiner.onnx"}) {
    write_bytes(dir() / name, onnx_like);
  }
  write_bytes(dir() / "tokens.txt", "a 0\n");
  const ModelFileSet files{ModelFileSet::Variant::transducer, {}, dir() / "encoder.onnx", dir() / "decoder.onnx",
                           dir() / "joiner.onnx", dir() / "tokens.txt"};
  EXPECT_EQ(validate_model_files(files), std::nullopt);  // no sidecar: the per-file checks decide

  // The record need not list the whole model: decoder.onnx and joiner.onnx are left out and the
  // check still passes. The tokens text is 4 bytes with its newline.
  sidecar(sidecar_with(file_entry("encoder.onnx", 2048) + "," + file_entry("tokens.txt", 4)));
  EXPECT_EQ(validate_model_files(files), std::nullopt);

  // A decoder cut short after the record was made: still a plausible ONNX file,
  // only the recorded size tells.
  sidecar(sidecar_with(file_entry("encoder.onnx", 2048) + "," + file_entry("decoder.onnx", 4096)));
  EXPECT_EQ(validate_model_files(files), "integrity sidecar size mismatch: size mismatch for " +
                                             (dir() / "decoder.onnx").string() + ": recorded 4096 but on disk 2048");
  // The check follows the names in the record, not those in the file set: joiner.int8.onnx is in
  // no field of files, yet its absence fails the check.
  sidecar(sidecar_with(file_entry("joiner.int8.onnx", 2048)));
  EXPECT_EQ(validate_model_files(files),
            "integrity sidecar size mismatch: file missing: " + (dir() / "joiner.int8.onnx").string());

  // A per-file problem is reported before the sidecar is looked at.
  write_bytes(dir() / "short.onnx", "x");
  // The failing sidecar from the step above is still in place. If it were read first, the message
  // would be about joiner.int8.onnx and not about the short file.
  ModelFileSet short_first = files;
  short_first.encoder = dir() / "short.onnx";
  EXPECT_NE(validate_model_files(short_first).value_or("").find("is only 1 bytes"), std::string::npos);

  // A sidecar that does not read is logged and never fails the check.
  kavrel::testing::CapturedLog log(log::Level::warn);
  sidecar("{broken");
  EXPECT_EQ(validate_model_files(files), std::nullopt);
  const auto lines = log.snapshot();
  // Exactly one line, so the warning is not repeated for each model file in the folder.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[ASR-VALIDATE] Could not read integrity sidecar in " + dir().string() + ": "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("(proceeding on per-file checks)"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace kavrel::models
