// Sealing an installed folder and checking it: every regular file recorded
// with its size and real SHA-256, links and the sidecar left out, and the full
// check that catches what the size check cannot (a changed byte, an added file).

#include "engine/models/integrity.h"

#include <gmock/gmock.h>

#include "tests/engine/resources/fixture.h"
#include "tests/engine/resources/signed_seal.h"

namespace kavrel::models::integrity {
namespace {

using ::testing::HasSubstr;
using resources::testing::put;
using resources::testing::slurp;

// Builds small real folders on disk, seals them and checks them, so the digests, sizes and file
// listing come from actual files. `seal` writes the sidecar into the folder and also returns the
// record; the tests then read the sidecar back or hand the returned record to the size check and
// the full check after changing something in between. The renaming and signing tests go further:
// they alter the record or the sidecar itself and check which of the two still speaks for the
// folder. The fixture adds nothing to `TempFolder`, but the tests count on `dir_` being empty when
// they start.
class Seal : public resources::testing::TempFolder {};

TEST_F(Seal, RecordsEveryRegularFileWithItsDigest) {
  put(dir_ / "B", "bee");
  put(dir_ / "a" / "b.onnx", "abc");
  // A sidecar name below the top folder is left out as well, not just the one `seal` writes
  // itself.
  put(dir_ / "a" / kSidecarName, "stale");
  std::filesystem::create_symlink(dir_ / "B", dir_ / "link");
  auto record = seal(dir_, "asr/x", "1.0");
  ASSERT_TRUE(record) << record.error().text();
  // Four entries are on disk (B, a/b.onnx, the nested sidecar and the link), yet just the two
  // plain files are recorded.
  ASSERT_EQ(record->files.size(), 2u);
  EXPECT_EQ(record->files[0].path, "B");  // byte order: upper case first
  EXPECT_EQ(record->files[1].path, "a/b.onnx");
  EXPECT_EQ(record->files[1].size, 3u);
  // The digest of the three bytes "abc" written above, so the test holds the record to plain
  // SHA-256 in lower-case hex.
  EXPECT_EQ(record->files[1].sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string text = slurp(dir_ / kSidecarName);
  // `rfind` with position 0 is a starts-with test: it fixes the key order and the two-space indent
  // of the text.
  EXPECT_EQ(text.rfind("{\n  \"schema_version\": 1,\n  \"resource_id\": \"asr/x\",", 0), 0u) << text;
  auto back = read_sidecar(dir_);
  // Two layers: the outer one holds a read error, the inner one may be empty. Both must be there
  // before `**back` can be read.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, *record);
}

TEST_F(Seal, EmptyFolderSealsAndPasses) {
  auto record = seal(dir_, "asr/x", "1");
  ASSERT_TRUE(record);
  EXPECT_NE(slurp(dir_ / kSidecarName).find("\"files\": []"), std::string::npos);
  EXPECT_TRUE(verify_sizes(*record, dir_));
  // The sidecar now lies in the folder without being in its own record, so the full check has to
  // pass over it.
  EXPECT_TRUE(verify_contents(*record, dir_, "asr/x"));
}

TEST_F(Seal, FullCheckCatchesWhatSizesMiss) {
  // `sizes_pass` is what the size check must say; an empty `message` means the full check passes
  // too. "weights" and "weightX" are both 7 bytes, so the digest alone tells them apart, while
  // "weigh" has 5.
  const struct {
    std::string what;
    std::function<void(const std::filesystem::path&)> change;
    bool sizes_pass;
    std::string message;
  } cases[] = {
      {"untouched", [](auto&) {}, true, ""},
      {"same length, other byte", [](auto& d) { put(d / "model.onnx", "weightX"); }, true, "sha256 mismatch for "},
      {"added file", [](auto& d) { put(d / "extra.so", "code"); }, true, "file not recorded: "},
      {"added link", [](auto& d) { std::filesystem::create_symlink("/bin/sh", d / "sh"); }, true, "unexpected entry: "},
      {"truncated", [](auto& d) { put(d / "model.onnx", "weigh"); }, false, "size mismatch for "},
      {"removed", [](auto& d) { std::filesystem::remove(d / "model.onnx"); }, false, "file missing: "},
  };
  for (const auto& c : cases) {
    // Start again from nothing: extra.so left from the case before would be sealed into the next
    // record, and a leftover link would be reported in place of the fault the next case makes.
    std::filesystem::remove_all(dir_ / "m");
    put(dir_ / "m" / "model.onnx", "weights");
    put(dir_ / "m" / "tokens.txt", "a b");
    auto record = seal(dir_ / "m", "asr/x", "1");
    ASSERT_TRUE(record) << c.what;
    c.change(dir_ / "m");
    EXPECT_EQ(verify_sizes(*record, dir_ / "m").has_value(), c.sizes_pass) << c.what;
    // The full check covers sizes and missing files as well: a truncated file is reported as a
    // size mismatch, not as a wrong digest.
    auto full = verify_contents(*record, dir_ / "m", "asr/x");
    if (c.message.empty()) {
      EXPECT_TRUE(full) << c.what << ": " << full.error().text();
    } else {
      ASSERT_FALSE(full) << c.what;
      EXPECT_THAT(full.error().text(), HasSubstr(c.message)) << c.what;
    }
  }
  put(dir_ / "n" / "f", "x");
  auto other = seal(dir_ / "n", "asr/other", "1");
  // The folder is intact; it fails because the record belongs to asr/other and the caller asked
  // for asr/x.
  EXPECT_FALSE(verify_contents(*other, dir_ / "n", "asr/x"));
}

TEST_F(Seal, NewerSchemaIsRefused) {
  // Written by hand with an empty file list, so the schema number is what gets it refused. The
  // result is an error, not the empty inner value.
  put(dir_ / kSidecarName,
      R"({"schema_version": 2, "resource_id": "a/b", "version": "1", "recorded_at": "2026-01-01T00:00:00Z", "files": []})");
  auto read = read_sidecar(dir_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "schema version 2 not supported (max 1)");
}

}  // namespace
}  // namespace kavrel::models::integrity

namespace kavrel::models::integrity {
namespace {

// A sealed speaker model whose file the role layout renamed afterwards
// (ecapa_tdnn.onnx -> speaker.onnx) still checks out under its new name.
TEST_F(Seal, RenamedByTheRoleLayoutStillChecks) {
  put(dir_ / "ecapa_tdnn.onnx", "speaker weights");
  auto record = seal(dir_, "voice_profile/ecapa_tdnn_192", "1");
  ASSERT_TRUE(record);
  // The record in memory keeps the old name, so the checks below must find the file through
  // `locate_file`'s mapping, and the full check must not report speaker.onnx as unrecorded.
  std::filesystem::rename(dir_ / "ecapa_tdnn.onnx", dir_ / "speaker.onnx");
  EXPECT_EQ(locate_file(*record, dir_, "ecapa_tdnn.onnx"), dir_ / "speaker.onnx");
  EXPECT_TRUE(verify_sizes(*record, dir_));
  EXPECT_TRUE(verify_contents(*record, dir_, "voice_profile/ecapa_tdnn_192"));
  // Another resource's record gets no such help.
  record->resource_id = "asr/other";
  EXPECT_FALSE(verify_sizes(*record, dir_));
}

// After a rename the record follows the new name when the old file is gone
// and the new one is a file; the rest of the record stays as sealed.
TEST_F(Seal, RewriteAfterRenamesRecordsTheNewNamesOnly) {
  put(dir_ / "a.onnx", "aa");
  put(dir_ / "b.onnx", "bb");
  put(dir_ / "c.onnx", "cc");
  auto sealed = seal(dir_, "asr/x", "1");
  ASSERT_TRUE(sealed);
  std::filesystem::rename(dir_ / "a.onnx", dir_ / "z.onnx");  // renamed: follows
  put(dir_ / "y.onnx", "bb");                                   // b still there: kept
  // y.onnx exists with the same contents as b.onnx, so what keeps b's entry is that the old file
  // is still there.
  const RenamingRule rule = [](std::string_view f) -> std::optional<std::string> {
    if (f == "a.onnx") return "z.onnx";
    if (f == "b.onnx") return "y.onnx";
    if (f == "c.onnx") return "missing.onnx";  // new name not a file: kept
    return std::nullopt;
  };
  auto renamed = rewrite_sidecar(dir_, rule);
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(*renamed, 1u);
  auto read = read_sidecar(dir_);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->recorded_at, sealed->recorded_at);
  ASSERT_EQ((*read)->files.size(), 3u);
  // The list is back in byte order after the rename: a, b, c became b, c, z, so the renamed entry
  // moved from first to last.
  EXPECT_EQ((*read)->files[0].path, "b.onnx");
  EXPECT_EQ((*read)->files[2], (FileRecord{"z.onnx", 2, sealed->files[0].sha256}));
  // Nothing more to rename: nothing written, and no sidecar gives 0.
  EXPECT_EQ(rewrite_sidecar(dir_, rule).value_or(99), 0u);
  // 99 stands in for an error, so a failed call can't pass for a count of 0.
  EXPECT_EQ(rewrite_sidecar(dir_ / "none", rule).value_or(99), 0u);
}

// A library loads only from a folder whose seal carries the service's
// signature of what it holds: a seal rewritten beside a changed library no
// longer speaks for it.
TEST_F(Seal, NativeCodeRestsOnTheServicesSignatureNotOnTheSidecarAlone) {
  // `key` is the one the check trusts; `other` signs just the case that must be refused for its
  // signer.
  const resources::testing::KeyPair key, other;
  enum class Change { none, library_and_seal_rewritten, seal_rewritten_unsigned, listing_of_another_version,
                      signed_by_another_key, build_without_key };
  const struct {
    const char* name;
    Change change;
    std::string error;  // empty: the library may load
  } cases[] = {
      {"signed and intact", Change::none, ""},
      {"library changed, seal rewritten to match, signature kept", Change::library_and_seal_rewritten,
       "contents signature of runtime/x"},
      {"seal rewritten without the signature", Change::seal_rewritten_unsigned,
       "no signature of the contents of runtime/x"},
      {"the signature of another version's listing", Change::listing_of_another_version,
       "contents signature of runtime/x"},
      {"signed by another key", Change::signed_by_another_key, "contents signature of runtime/x"},
      {"a build without a signing key", Change::build_without_key, "this build has no resource signing key"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of its own for each case (data0, data1, ...), so no case sees another's sidecar.
    const auto store = dir_ / ("data" + std::to_string(n++));
    const auto install = store / "content" / "runtime" / "x";
    put(install / "libx.so", "library one");
    put(install / "lib" / "libdep.so", "dependency");
    auto sealed = resources::testing::seal_signed(install, "runtime/x", "1.0",
                                                  c.change == Change::signed_by_another_key ? other : key);
    ASSERT_TRUE(sealed) << sealed.error();
    auto back = read_sidecar(install);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->signature, sealed->signature);
    if (c.change == Change::library_and_seal_rewritten || c.change == Change::seal_rewritten_unsigned) {
      // libx.so changes, yet the file checked below is lib/libdep.so: one changed library makes
      // the whole folder's signature fail, for its untouched neighbours too.
      if (c.change == Change::library_and_seal_rewritten) put(install / "libx.so", "library two, longer");
      // A plain `seal` replaces the signed sidecar with one that has no signature.
      auto resealed = seal(install, "runtime/x", "1.0");
      ASSERT_TRUE(resealed);
      EXPECT_THAT(slurp(install / kSidecarName), ::testing::Not(HasSubstr("\"signature\"")));
      if (c.change == Change::library_and_seal_rewritten) {
        // The old signature goes onto the new listing; it was made over the old digests, so it no
        // longer fits.
        resealed->signature = sealed->signature;
        ASSERT_TRUE(write_sidecar(install / kSidecarName, *sidecar_text(*resealed)));
      }
    }
    if (c.change == Change::listing_of_another_version) {
      // The signed text includes the version: signed as 2.0 while the record says 1.0, the
      // signature fails although the files are the same.
      sealed->signature = key.sign(contents_text("runtime/x", "2.0", sealed->files), false);
      ASSERT_TRUE(write_sidecar(install / kSidecarName, *sidecar_text(*sealed)));
    }
    const auto trusted = c.change == Change::build_without_key ? std::nullopt
                                                               : std::optional<crypto::PublicKey>(key.public_key());
    auto checked = verify_sealed_file(store, install / "lib" / "libdep.so", trusted);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error().text();
      // The answer is the sealed folder, not the file's own: from lib/libdep.so the check climbs
      // to the folder with the sidecar.
      EXPECT_EQ(*checked, std::filesystem::canonical(install));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_THAT(checked.error().text(), HasSubstr(c.error));
    }
  }
}

TEST_F(Seal, WriteMakesTheFolderAndRefusesAPathWithoutOne) {
  ASSERT_TRUE(write_sidecar(dir_ / "new" / "pack" / std::string(kSidecarName), "{}"));
  EXPECT_EQ(slurp(dir_ / "new" / "pack" / std::string(kSidecarName)), "{}");
  // A bare file name has an empty parent path, and is refused rather than written to the working
  // directory.
  auto refused = write_sidecar(std::string(kSidecarName), "{}");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("no parent"));
}

}  // namespace
}  // namespace kavrel::models::integrity
