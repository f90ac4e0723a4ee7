// Installing ZIP archives made here with real compression: the staging and
// swap, the common top folder, and the archives that must leave nothing
// installed (unsafe paths, links, too many entries, too many bytes, a full disk).

#include "engine/resources/archive_install.h"

#include <csignal>

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <sys/resource.h>

#include "engine/models/integrity.h"
#include "tests/engine/resources/fixture.h"

namespace kavrel::resources {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::put;
using testing::slurp;
using testing::tree;

// One ZIP entry to write. The two defaulted arguments let a test give just a name and its bytes
// for a regular file, as in {"a.onnx", "a"}; folders pass AE_IFDIR, and links pass AE_IFLNK with
// their target.
struct Entry {
  Entry(std::string n, std::string d, unsigned t = AE_IFREG, std::string l = {})
      : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)) {}
  std::string name;
  std::string data;
  unsigned type;
  std::string link;  // for AE_IFLNK
};

// Writes the entries in the order given, which the collision tests rely on because their messages
// quote entry positions. Opening the file truncates it, so a test can call this again on the same
// path. It returns void because the ASSERT macros need that, and a failed one leaves only this
// helper.
void make_zip(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_zip_set_compression_deflate(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    // The size must be set before the header is written. Folders and links carry no bytes, so
    // theirs is 0 whatever data holds.
    archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name;
    if (e.type == AE_IFREG && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the central directory at the end of the file, without which the ZIP can't be
  // listed.
  archive_write_close(a);
  archive_write_free(a);
}

// Keeps the download outside models, so a listing of models/asr shows the install and whatever was
// left beside it, and nothing else.
class Archive : public testing::TempFolder {
 protected:
  std::filesystem::path zip() const { return dir_ / "download.zip"; }
  std::filesystem::path install() const { return dir_ / "models" / "asr" / "m"; }
  std::expected<std::uint64_t, std::string> run_install(std::uint64_t limit = 1 << 20, std::uint64_t entries = 20000) {
    return install_archive_now(zip(), install(), limit, entries, nullptr);
  }
  // No archive made in these tests contains old.onnx, so finding it afterwards means the live
  // folder was not replaced, and missing it means it was.
  void old_install() { put(install() / "old.onnx", "old"); }
};

TEST_F(Archive, ReplacesTheLiveFolderWhole) {
  old_install();
  put(dir_ / "models" / "asr" / "m.new" / "leftover", "x");  // from an interrupted run
  put(dir_ / "models" / "asr" / "m.old" / "leftover", "x");
  make_zip(zip(), {{"model/", "", AE_IFDIR}, {"model/encoder.onnx", "enc"}, {"model/sub/tokens.txt", "a b"}});
  auto n = run_install();
  ASSERT_TRUE(n) << n.error();
  // Two regular files are counted; the entry for the folder "model/" is not.
  EXPECT_EQ(*n, 2u);
  EXPECT_THAT(tree(install()), ElementsAre("encoder.onnx", "sub", "sub/tokens.txt"));
  // Listing the parent shows that the earlier m.new and m.old are both gone and that their
  // "leftover" files did not get into the install.
  EXPECT_THAT(tree(dir_ / "models" / "asr"), ElementsAre("m", "m/encoder.onnx", "m/sub", "m/sub/tokens.txt"));
}

// The staged tree is sealed before it replaces the live one, so a tree left
// by a crash between the renames can be checked whole.
TEST_F(Archive, AGivenSealGoesIntoTheStagedTreeBeforeTheSwap) {
  old_install();
  make_zip(zip(), {{"model/encoder.onnx", "enc"}, {"model/sub/tokens.txt", "a b"}});
  // Called directly because run_install passes no seal.
  auto n = install_archive_now(zip(), install(), 1 << 20, 20000, nullptr, StagedSeal{"asr/m", "2.0"});
  ASSERT_TRUE(n) << n.error();
  // The sidecar adds a third file to the tree, but the count stays at the archive's two.
  EXPECT_EQ(*n, 2u);
  auto record = models::integrity::read_sidecar(install());
  // Both layers must hold before **record may be read below.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->version, "2.0");
  EXPECT_TRUE(models::integrity::verify_contents(**record, install(), "asr/m"));
  EXPECT_THAT(tree(dir_ / "models" / "asr"),
              ElementsAre("m", "m/.kavrel-integrity.json", "m/encoder.onnx", "m/sub", "m/sub/tokens.txt"));
}

TEST_F(Archive, TopFolderIsKeptWhenNotEveryEntryIsInside) {
  // "a.onnx" lies outside "model", so there is no folder common to all entries and "model" stays
  // in the installed paths.
  make_zip(zip(), {{"a.onnx", "a"}, {"model/b.onnx", "b"}});
  ASSERT_TRUE(run_install());
  EXPECT_THAT(tree(install()), ElementsAre("a.onnx", "model", "model/b.onnx"));
  // A lone file at the root must not be taken for a top folder. This second install also replaces
  // the first one whole.
  make_zip(zip(), {{"single.onnx", "s"}});
  ASSERT_TRUE(run_install());
  EXPECT_THAT(tree(install()), ElementsAre("single.onnx"));
}

// Several cases put a good "ok.onnx" before the bad entry, so an installer that wrote entries as
// it met them would have something to clean up.
TEST_F(Archive, BadArchivesInstallNothing) {
  const std::string bomb(4 << 20, '\0');  // 4 MiB of zeros: a few KiB compressed
  const struct {
    std::string what;
    std::vector<Entry> entries;
    std::uint64_t limit;
    std::string message;
  } cases[] = {
      {"parent traversal", {{"ok.onnx", "x"}, {"../escape", "x"}}, 1 << 20, "unsafe path"},
      {"deep traversal", {{"a/../../escape", "x"}}, 1 << 20, "unsafe path"},
      {"absolute path", {{"ok.onnx", "x"}, {"/etc/escape", "x"}}, 1 << 20, "unsafe path"},
      {"drive", {{"C:escape", "x"}}, 1 << 20, "unsafe path"},
      {"empty segment", {{"a//b", "x"}}, 1 << 20, "unsafe path"},
      {"dot segment", {{"a/./b", "x"}}, 1 << 20, "unsafe path"},
      {"symbolic link", {{"ok.onnx", "x"}, {"link", "", AE_IFLNK, "/etc/passwd"}}, 1 << 20, "is a link"},
      {"bomb", {{"ok.onnx", "x"}, {"zeros.bin", bomb}}, 1 << 20, "unpacks to more than the 1048576 bytes allowed"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_ / "models");
    old_install();
    make_zip(zip(), c.entries);
    auto n = run_install(c.limit);
    ASSERT_FALSE(n) << c.what;
    EXPECT_THAT(n.error(), HasSubstr(c.message)) << c.what;
    // The live install is untouched and no staging folder is left.
    EXPECT_THAT(tree(dir_ / "models" / "asr"), ElementsAre("m", "m/old.onnx")) << c.what;
    // From a staging folder beside the install, "../escape" would land in models/asr, which the
    // listing above covers; this looks in the temporary root too.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "escape")) << c.what;
  }
}

// Two entries that name one path leave it open which one is installed: the
// archive is refused before anything is written, like the unsafe ones.
TEST_F(Archive, EntriesNamingOnePathRefuseTheArchive) {
  // Positions in the messages count from 0 and name the earliest entry in conflict. In the last
  // case "a/b" is entry 0, "a/c/d" is entry 1 and "a" is entry 2, and the error names 0. Paths are
  // quoted as the archive has them, with the top folder still on.
  const struct {
    std::string what;
    std::vector<Entry> entries;
    std::string message;
  } cases[] = {
      {"same file twice", {{"tokens.txt", "good"}, {"ok.onnx", "x"}, {"tokens.txt", "evil"}},
       "ZIP entry 2 ('tokens.txt') collides with entry 0; the archive is refused"},
      {"twice inside the top folder", {{"model/a.onnx", "1"}, {"model/a.onnx", "2"}}, "('model/a.onnx') collides with entry 0"},
      {"a folder named before as a file", {{"a", "x"}, {"a/", "", AE_IFDIR}}, "('a/') collides with entry 0"},
      {"a file named before as a folder", {{"a/", "", AE_IFDIR}, {"a", "x"}}, "('a') collides with entry 0"},
      {"a file below a file", {{"ok.onnx", "x"}, {"a", "x"}, {"a/b", "y"}}, "('a/b') collides with entry 1"},
      {"a file where files lie below", {{"a/b", "y"}, {"a/c/d", "y"}, {"a", "x"}}, "('a') collides with entry 0"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_ / "models");
    old_install();
    make_zip(zip(), c.entries);
    auto n = run_install();
    ASSERT_FALSE(n) << c.what;
    EXPECT_THAT(n.error(), HasSubstr(c.message)) << c.what;
    EXPECT_THAT(tree(dir_ / "models" / "asr"), ElementsAre("m", "m/old.onnx")) << c.what;
  }
  // A folder listed twice names nothing twice.
  make_zip(zip(), {{"sub/", "", AE_IFDIR}, {"sub/", "", AE_IFDIR}, {"sub/a.onnx", "a"}, {"b.onnx", "b"}});
  // "b.onnx" lies outside "sub", which keeps "sub" from being dropped as a common top folder.
  auto n = run_install();
  ASSERT_TRUE(n) << n.error();
  EXPECT_THAT(tree(install()), ElementsAre("b.onnx", "sub", "sub/a.onnx"));
}

TEST_F(Archive, SizeAndCountLimitsAreExact) {
  // 600 + 400 is 1000 bytes, so a limit of 1000 passes and 999 fails: the limit itself is allowed.
  make_zip(zip(), {{"a", std::string(600, 'a')}, {"b", std::string(400, 'b')}});
  EXPECT_TRUE(run_install(1000));
  auto over = run_install(999);
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error(), HasSubstr("unpacks to more than the 999 bytes allowed"));
  std::vector<Entry> many;
  for (int i = 0; i < 6; ++i) many.push_back({"f" + std::to_string(i), "x"});
  make_zip(zip(), many);
  EXPECT_TRUE(run_install(1 << 20, 6));
  auto counted = run_install(1 << 20, 5);
  ASSERT_FALSE(counted);
  EXPECT_THAT(counted.error(), HasSubstr("lists 6 entries, more than the 5 allowed"));
}

// An archive may declare smaller sizes than it unpacks to: the listing lets it
// through, and the count of bytes written stops it at the cap.
TEST_F(Archive, ALyingDeclaredSizeIsStoppedByTheBytesWritten) {
  old_install();
  make_zip(zip(), {{"zeros.bin", std::string(4 << 20, '\0')}});
  std::string bytes = slurp(zip());
  int patched = 0;
  // Stores v in little-endian order, as ZIP does: 1 becomes the bytes 01 00 00 00.
  auto set32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    ++patched;
  };
  // The uncompressed size in the local header, the data descriptor and the central directory: one byte.
  for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) {
    // The size sits 22 bytes into a local header. A zero there means the size follows in a data
    // descriptor, so it is left alone. The zeros are built with a length because a literal of them
    // would compare as an empty string.
    if (bytes.compare(i, 4, "PK\x03\x04") == 0 && bytes.compare(i + 22, 4, std::string(4, '\0')) != 0) set32(i + 22, 1);
    if (bytes.compare(i, 4, "PK\x07\x08") == 0) set32(i + 12, 1);
    if (bytes.compare(i, 4, "PK\x01\x02") == 0) set32(i + 24, 1);
  }
  // An unpatched archive would be refused for its declared 4 MiB with the same message, so the
  // test must know that the sizes were really changed.
  ASSERT_GE(patched, 2);
  put(zip(), bytes);
  auto n = run_install(1 << 20);
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error(), HasSubstr("unpacks to more than the 1048576 bytes allowed"));
  EXPECT_THAT(tree(dir_ / "models" / "asr"), ElementsAre("m", "m/old.onnx"));
}

TEST_F(Archive, NotAZipOrCutShort) {
  put(zip(), "this is not an archive");
  auto n = run_install();
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error(), HasSubstr("Invalid ZIP "));
  // No old install exists yet, so the folder must not have been created at all.
  EXPECT_FALSE(std::filesystem::exists(install()));
  // A download cut in the middle of the second entry.
  old_install();
  std::string noise(64 << 10, '\0');
  // A fixed pattern that gives the same bytes on each run: i = 1 gives 7919 >> 3 = 989, stored as
  // its low byte, 221.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919u) >> 3);
  make_zip(zip(), {{"a.bin", noise}, {"b.bin", noise}});
  // Both entries hold the same bytes and compress to the same size, so three quarters of the file
  // ends about halfway through the second. The central directory at the end is lost as well.
  std::filesystem::resize_file(zip(), std::filesystem::file_size(zip()) * 3 / 4);
  EXPECT_FALSE(run_install());
  EXPECT_THAT(tree(dir_ / "models" / "asr"), ElementsAre("m", "m/old.onnx"));
}

// A disk that fills while the archive is unpacked (a file-size limit makes
// every write past it fail as a full disk would).
TEST_F(Archive, FullDiskLeavesTheOldInstall) {
  old_install();
  make_zip(zip(), {{"small", "x"}, {"large.bin", std::string(256 << 10, 'q')}});
  // By default SIGXFSZ kills the process; when it is ignored, the write past the limit fails with
  // an error the installer can report.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Lowers just the soft limit, since an unprivileged process can't raise a hard limit again. The
  // 256 KiB file passes 64 KiB, while "small" fits and is written first if entries are unpacked in
  // order.
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto n = run_install();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit and the signal belong to the whole process, so both are put back before any
  // assertion can return early. The limit goes first, so no write meets it with the default action
  // in force.
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error(), HasSubstr("Failed to write "));
  EXPECT_THAT(tree(dir_ / "models" / "asr"), ElementsAre("m", "m/old.onnx"));
}

// Calls merge_tree itself rather than blocking a real swap. Files only in the live tree stay
// ("keep.txt"), files in both take the new bytes ("f.onnx"), new folders are added, and the live
// "h.stale" is removed.
TEST_F(Archive, BlockedSwapMergesOverTheLiveTree) {
  std::filesystem::create_directories(dir_ / "d");
  put(dir_ / "d" / "live" / "keep.txt", "keep");
  put(dir_ / "d" / "live" / "f.onnx", "old");
  put(dir_ / "d" / "new" / "f.onnx", "new");
  put(dir_ / "d" / "new" / "sub" / "g", "g");
  put(dir_ / "d" / "live" / "h.stale", "stale");
  ASSERT_TRUE(merge_tree(dir_ / "d" / "new", dir_ / "d" / "live"));
  EXPECT_THAT(tree(dir_ / "d" / "live"), ElementsAre("f.onnx", "keep.txt", "sub", "sub/g"));
  EXPECT_EQ(slurp(dir_ / "d" / "live" / "f.onnx"), "new");
}

}  // namespace
}  // namespace kavrel::resources
